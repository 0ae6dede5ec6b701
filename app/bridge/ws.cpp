#include "app/bridge/ws.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <fmt/core.h>

#include "app/bridge/link.hpp"
#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/text/utf8.hpp"
#include "j8/client/ws_client.hpp"
#include "platform/loopback_gate.hpp"

namespace j8::app::bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto kOpenLimit = 135s;
constexpr std::size_t kMaxMessage = 64ull << 20;
constexpr std::size_t kWriteBuffer = 128 << 10;

void emit(const Channel& events, std::string_view kind, std::optional<std::pair<std::string_view, std::string>> member) {
  json::object o;
  o["kind"] = kind;
  if (member) o[member->first] = std::move(member->second);
  try {
    events.send(std::move(o));
  } catch (const std::exception&) {
  }
}

// The refusal of an upgrade: "http_<status>:<code>: <message>".
std::string refusal_text(const client::WsRefused& r) {
  std::string code, message;
  boost::system::error_code ec;
  json::value v = json::parse(text::to_valid_utf8(r.body()), ec);
  if (!ec && v.is_object()) {
    const json::value* e = v.as_object().if_contains("error");
    if (e && e->is_string()) code = std::string(e->get_string());
    const json::value* m = v.as_object().if_contains("message");
    if (m && m->is_string() && !m->get_string().empty()) message = std::string(m->get_string());
  }
  if (message.empty()) message = fmt::format("j8d refused the connection ({})", r.status());
  return fmt::format("http_{}:{}: {}", r.status(), code, message);
}

// Frames that arrive together reach the page together, as one run of
// channel messages: at most this many, or this many bytes of Base64, and a
// run waits no longer than this for its next frame.
constexpr std::size_t kRunMessages = 64;
constexpr std::size_t kRunBytes = 256 << 10;
constexpr auto kRunWait = 2ms;
// While output streams, a read waits for this many bytes, or this long,
// rather than waking at each frame: every wake-up costs this side a thread
// switch and the daemon's sending thread the call that wakes it.
constexpr std::size_t kGatherBytes = 32 << 10;
constexpr auto kGatherWait = 1ms;

json::object binary_event(std::string_view bytes) {
  json::string data;
  data.resize(crypto::base64_size(bytes.size()));
  crypto::base64_encode_to(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()),
                           data.data());
  json::object o;
  o["kind"] = "binary";
  o["data"] = std::move(data);
  return o;
}

// Everything below runs on the socket's strand.
struct Pump : std::enable_shared_from_this<Pump> {
  Pump(std::shared_ptr<client::WsClient> ws, std::shared_ptr<WsQueue> queue, Channel events,
       std::shared_ptr<WsTable> table, std::uint64_t id)
      : ws(std::move(ws)), queue(std::move(queue)), events(std::move(events)), table(std::move(table)), id(id),
        run_timer(this->ws->executor()), gather_timer(this->ws->executor()) {}
  std::shared_ptr<client::WsClient> ws;
  std::shared_ptr<WsQueue> queue;
  Channel events;
  std::shared_ptr<WsTable> table;
  std::uint64_t id = 0;
  bool ended = false;
  bool closing = false;  // our Close is on its way: any end is ours
  json::array run;       // events read, not yet handed to the page
  std::size_t run_bytes = 0;
  asio::steady_timer run_timer;
  bool run_timer_set = false;
  asio::steady_timer gather_timer;
  bool gathering = false;
  bool more = false;  // bytes waited on the connection after the last frame

  // Before a read that would wait: it wakes at kGatherBytes, or at the
  // first byte once kGatherWait has passed (lowering the mark wakes a read
  // whose bytes are there).
  void gather() {
    if (!gathering) {
      ws->wake_reads_at(kGatherBytes);
      gathering = true;
    }
    gather_timer.expires_after(kGatherWait);
    gather_timer.async_wait([self = shared_from_this()](boost::system::error_code ec) {
      if (ec || self->ended) return;
      self->gathering = false;
      self->ws->wake_reads_at(1);
    });
  }

  void flush() {
    if (run.empty()) return;
    json::array out = std::move(run);
    run = json::array();
    run_bytes = 0;
    try {
      events.send_all(std::move(out));
    } catch (const std::exception&) {
    }
  }

  // One incoming message: handed on now, or kept while the next one has
  // already arrived.
  void add(json::object event, std::size_t bytes) {
    run.emplace_back(std::move(event));
    run_bytes += bytes;
    more = ws->more_arrived();
    if (run.size() >= kRunMessages || run_bytes >= kRunBytes || !more) {
      flush();
      return;
    }
    // Bytes that arrived may be the start of a frame whose rest is slow.
    if (run_timer_set) return;
    run_timer_set = true;
    run_timer.expires_after(kRunWait);
    run_timer.async_wait([self = shared_from_this()](boost::system::error_code) {
      self->run_timer_set = false;
      if (!self->ended) self->flush();
    });
  }

  void end(std::string reason) {
    if (ended) return;
    ended = true;
    {
      std::lock_guard lock(table->mutex);
      table->sockets.erase(id);
    }
    flush();
    run_timer.cancel();
    gather_timer.cancel();
    emit(events, "close", std::pair<std::string_view, std::string>("reason", std::move(reason)));
    queue->close();
    ws->drop();
  }
};

asio::awaitable<void> read_side(std::shared_ptr<Pump> p) {
  for (;;) {
    std::optional<client::WsClient::Frame> f;
    if (!p->more) p->gather();
    try {
      auto reading = p->ws->read();
      f = co_await std::move(reading);
    } catch (const std::exception&) {
      f.reset();
    }
    if (p->ended) co_return;
    if (p->closing) {
      p->end("closed");
      co_return;
    }
    if (!f) {
      p->end(p->ws->read_error().value_or("closed by remote"));
      co_return;
    }
    switch (f->kind) {
      case client::WsClient::Frame::Kind::close: p->end("closed by remote"); co_return;
      case client::WsClient::Frame::Kind::text: {
        std::size_t n = f->data.size();
        p->add(json::object{{"kind", "text"}, {"data", std::move(f->data)}}, n);
        break;
      }
      case client::WsClient::Frame::Kind::binary: p->add(binary_event(f->data), f->data.size() / 3 * 4); break;
    }
  }
}

asio::awaitable<void> write_side(std::shared_ptr<Pump> p) {
  for (;;) {
    auto receiving = p->queue->receive();
    std::optional<WsOutgoing> item = co_await std::move(receiving);
    if (p->ended) co_return;
    if (!item || item->kind == WsOutgoing::Kind::close) {
      p->closing = true;
      auto closing = p->ws->close_unanswered();
      co_await std::move(closing);
      p->end("closed");
      co_return;
    }
    bool failed = false;
    try {
      if (item->kind == WsOutgoing::Kind::text) {
        auto writing = p->ws->send_text(std::move(item->data));
        co_await std::move(writing);
      } else {
        auto writing = p->ws->send_binary(std::move(item->data));
        co_await std::move(writing);
      }
    } catch (const std::exception&) {
      failed = true;
    }
    if (p->ended) co_return;
    if (failed) {
      p->end("send failed");
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<std::uint64_t> ws_open(std::shared_ptr<WsTable> table, std::string ip, std::string path,
                                       Channel events) {
  validate_daemon_path(path);
  std::string base = daemon_base_url(ip);
  if (is_connect_target(ip)) {
    auto checking = ensure_daemon_reachable();
    co_await std::move(checking);
  }
  Route route = route_of(base + path);
  std::string url = route.ip.find(':') != std::string::npos
                        ? fmt::format("ws://[{}]:{}{}", route.ip, route.port, route.target)
                        : fmt::format("ws://{}:{}{}", route.ip, route.port, route.target);
  std::shared_ptr<client::WsClient> ws;
  try {
    // The socket and both pumps on a thread of their own: a frame is read,
    // handed to the page and the next read waits in the reactor on that one
    // thread, where on a context of several each hand-over woke another.
    auto here = co_await asio::this_coro::executor;
    auto sessions = async::socket_executor_or(here);
    if (route.gated) {
      // Checked as the gate checks what it relays, then used directly.
      auto checking = asio::co_spawn(sessions, platform::connect_checked(*route.gated), asio::use_awaitable);
      int fd = co_await std::move(checking);
      if (fd < 0) throw j8::Error("the loopback gate refused the connection");
      auto opening = asio::co_spawn(
          sessions, client::WsClient::open_on(fd, url, route.host, kOpenLimit, kMaxMessage, kWriteBuffer),
          asio::use_awaitable);
      ws = co_await std::move(opening);
    } else {
      auto opening = asio::co_spawn(sessions,
                                    client::WsClient::open(url, route.host, kOpenLimit, kMaxMessage, kWriteBuffer),
                                    asio::use_awaitable);
      ws = co_await std::move(opening);
    }
  } catch (const async::TimedOut&) {
    throw CommandError("timeout", "j8d did not answer in time");
  } catch (const client::WsRefused& r) {
    // Through the gate a listener it refused, or none, reads as no answer.
    if (auto refused = gate_refusal(route)) throw *refused;
    if (gate_found_nothing(route)) throw CommandError("unreachable", "Connection refused");
    throw CommandError("", refusal_text(r));
  } catch (const std::exception& e) {
    if (auto refused = gate_refusal(route)) throw *refused;
    if (gate_found_nothing(route)) throw CommandError("unreachable", "Connection refused");
    throw CommandError("unreachable", e.what());
  }
  std::uint64_t id;
  {
    std::lock_guard lock(table->id_mutex);
    id = ++table->next_id;
  }
  auto queue = std::make_shared<WsQueue>();
  {
    std::lock_guard lock(table->mutex);
    table->sockets[id] = queue;
  }
  emit(events, "open", std::nullopt);
  auto pump = std::make_shared<Pump>(ws, queue, events, table, id);
  auto ex = ws->executor();
  asio::co_spawn(ex, read_side(pump), asio::detached);
  asio::co_spawn(ex, write_side(pump), asio::detached);
  co_return id;
}

void ws_send(WsTable& table, std::uint64_t id, std::string_view kind, std::string_view data) {
  std::shared_ptr<WsQueue> queue;
  {
    std::lock_guard lock(table.mutex);
    auto it = table.sockets.find(id);
    if (it != table.sockets.end()) queue = it->second;
  }
  if (!queue) throw CommandError("", "socket closed");
  WsOutgoing item;
  if (kind == "binary") {
    if (auto refusal = base64_refusal(data)) throw CommandError("", *refusal);
    auto bytes = crypto::base64_decode(data);
    if (!bytes) throw CommandError("", "Invalid padding");
    item.kind = WsOutgoing::Kind::binary;
    item.data.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  } else {
    item.data = std::string(data);
  }
  if (!queue->try_send(std::move(item))) throw CommandError("", "socket closed");
}

void ws_close(WsTable& table, std::uint64_t id) {
  std::lock_guard lock(table.mutex);
  auto it = table.sockets.find(id);
  if (it != table.sockets.end()) (void)it->second->try_send(WsOutgoing{WsOutgoing::Kind::close, {}});
}

void ws_close_all(WsTable& table) {
  std::lock_guard lock(table.mutex);
  for (auto& [id, queue] : table.sockets) (void)queue->try_send(WsOutgoing{WsOutgoing::Kind::close, {}});
}

}  // namespace j8::app::bridge

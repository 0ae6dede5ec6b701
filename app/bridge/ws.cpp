#include "app/bridge/ws.hpp"

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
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

struct Pump {
  std::shared_ptr<client::WsClient> ws;
  std::shared_ptr<WsQueue> queue;
  Channel events;
  std::shared_ptr<WsTable> table;
  std::uint64_t id = 0;
  bool ended = false;    // touched only on the socket's strand
  bool closing = false;  // our Close is on its way: any end is ours

  void end(std::string reason) {
    if (ended) return;
    ended = true;
    {
      std::lock_guard lock(table->mutex);
      table->sockets.erase(id);
    }
    emit(events, "close", std::pair<std::string_view, std::string>("reason", std::move(reason)));
    queue->close();
    ws->drop();
  }
};

asio::awaitable<void> read_side(std::shared_ptr<Pump> p) {
  for (;;) {
    std::optional<client::WsClient::Frame> f;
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
      case client::WsClient::Frame::Kind::text:
        emit(p->events, "text", std::pair<std::string_view, std::string>("data", std::move(f->data)));
        break;
      case client::WsClient::Frame::Kind::binary:
        emit(p->events, "binary",
             std::pair<std::string_view, std::string>(
                 "data", crypto::base64_encode(crypto::ByteView(reinterpret_cast<const std::uint8_t*>(f->data.data()),
                                                                f->data.size()))));
        break;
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
    // The socket and both pumps on the sessions' own small context: a frame's
    // read, its hand-over to the page and the next read then wake at most one
    // other thread, where on the runtime's workers each woke another.
    auto here = co_await asio::this_coro::executor;
    auto opening = asio::co_spawn(async::session_executor_or(here),
                                  client::WsClient::open(url, route.host, kOpenLimit, kMaxMessage, kWriteBuffer),
                                  asio::use_awaitable);
    ws = co_await std::move(opening);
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
  auto pump = std::make_shared<Pump>(Pump{ws, queue, events, table, id});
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

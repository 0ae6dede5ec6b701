/*
 * Carries requests from the HTTP server to the HomeStore and its answers back. The router settles
 * the peer address, then GET /v1/ws takes the socket path, while other requests have their body
 * read and their signature prechecked before they are answered from memory or by a transaction on
 * the blocking pool. The socket path registers the device with the store first and upgrades the
 * connection afterwards. The registration then moves into the session, where a reader and a writer
 * coroutine are joined by the connection's queue, and dropping it unregisters the socket.
 */
#include "remote/net/j8home/http/front.hpp"

#include <atomic>
#include <chrono>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include "base/async/async.hpp"
#include "base/json/writer.hpp"
#include "base/text/ascii.hpp"
#include "base/http/websocket.hpp"
#include "base/http/websocket_upgrade.hpp"
#include "remote/net/j8home/ops.hpp"

namespace j8::home {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

// Covers the whole body, not each read, so a client that sends slowly but steadily is cut off as
// well.
constexpr std::chrono::seconds kBodyDeadline{15};
constexpr std::size_t kWsMessageMax = 16'384;

// Monotonic, so a change of the system clock upsets neither pings nor the idle limit. The values
// cannot be compared with the store's Unix times.
std::int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The client address text: dotted IPv4, RFC 5952 IPv6.
std::string client_address_text(const std::string& ip) {
  boost::system::error_code ec;
  // Parsing and printing again gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1".
  // Text that does not parse counts as loopback and does not throw.
  auto a = asio::ip::make_address(ip, ec);
  if (ec) return "127.0.0.1";
  return a.to_string();
}

// Leaves the body empty; home_request_handler() fills it in once it has been read.
HomeRequest to_home_request(const http::Request& r, std::string peer) {
  HomeRequest h;
  h.method = r.method_name.empty() ? "GET" : r.method_name;
  h.target = r.target.empty() ? "/" : r.target;
  h.authorization = visible_header(r.headers.get("authorization"));
  h.device = visible_header(r.headers.get("x-j8-device"));
  h.timestamp = visible_header(r.headers.get("x-j8-ts"));
  h.signature = visible_header(r.headers.get("x-j8-sig"));
  h.peer = std::move(peer);
  return h;
}

// The whole value must be the nine letters, in either case. A list such as "websocket, h2c" does
// not match.
bool upgrade_is_websocket(const http::Request& r) {
  auto u = r.headers.get("upgrade");
  if (!u || u->size() != 9) return false;
  std::string_view want = "websocket";
  for (std::size_t i = 0; i < 9; ++i) {
    char c = (*u)[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

asio::awaitable<http::Response> websocket_route(std::shared_ptr<HomeStore> store, std::string peer,
                                                 http::Request& request) {
  HomeRequest h = to_home_request(request, std::move(peer));
  bool upgrade = upgrade_is_websocket(request);
  std::optional<std::string> origin;
  if (auto o = request.headers.get("origin")) origin = std::string(*o);
  std::optional<std::variant<SocketRegistration, HomeResponse>> pre;
  try {
    auto job = [&] { return store->open_socket(h, upgrade, origin); };
    // open_socket() waits for the store's lock and runs SQL, so it must not run on the network
    // thread. The job borrows locals of this coroutine, which stay alive because it waits here.
    pre.emplace(co_await async::run_blocking(std::move(job)));
  } catch (const std::exception&) {
    co_return with_security_headers(home_error(500, "internal_error"));
  }
  if (auto* refusal = std::get_if<HomeResponse>(&*pre)) co_return with_security_headers(*refusal);
  // Shared so that the lambda below can hold the registration without copying it, since its
  // destructor closes the socket.
  auto reg = std::make_shared<SocketRegistration>(std::move(std::get<SocketRegistration>(*pre)));
  pre.reset();
  // The standard handshake checks; a refusal drops the registration.
  if (auto refused = http::websocket_upgrade_refusal(request)) {
    auto store_ref = reg;
    reg.reset();
    co_return std::move(*refused);
  }
  co_return http::accept_websocket(
      [reg](http::WebSocket& ws) mutable -> asio::awaitable<void> {
        // Taken out of the lambda so that the socket is unregistered when the session ends, even
        // if the handler object lives on.
        SocketRegistration r = std::move(*reg);
        reg.reset();
        // The upgraded socket runs on its own strand; the reader started
        // inside takes the same executor.
        auto session = socket_session(std::move(r), ws);
        co_await std::move(session);
      });
}

}  // namespace

http::Response with_security_headers(const HomeResponse& response) {
  http::Response out;
  // Anything but a three-digit status, such as 0 or 1000, goes out as 500.
  out.status = response.status >= 100 && response.status <= 999 ? response.status : 500;
  // A device list kept for every reader of the same view goes out as it is.
  if (response.written) {
    out.shared_body = response.written;
    // Kept in a file too: a plain TCP connection takes it from there.
    if (response.written_file)
      out.body_file = std::make_shared<const http::FileBody>(response.written_file, 0, response.written->size());
  } else {
    out.body = j8::json::write_compact(response.body);
  }
  out.headers.reserve(6);
  out.headers.add("content-type", "application/json");
  out.headers.add("cache-control", "no-store");
  out.headers.add("x-content-type-options", "nosniff");
  out.headers.add("referrer-policy", "no-referrer");
  out.headers.add("x-frame-options", "DENY");
  out.headers.add("content-security-policy", "default-src 'none'; frame-ancestors 'none'");
  return out;
}

asio::awaitable<http::Response> home_request_handler(std::shared_ptr<HomeStore> store, std::string peer,
                                                      http::Request& request) {
  std::string method = request.method_name.empty() ? "GET" : request.method_name;
  std::string_view target = request.target;
  std::string_view path = target.substr(0, target.find('?'));
  // Only GET is a socket request. Another method on this path goes on to the store's routes like
  // the rest.
  if (method == "GET" && path == "/v1/ws") {
    auto route = websocket_route(std::move(store), std::move(peer), request);
    co_return co_await std::move(route);
  }

  HomeRequest h = to_home_request(request, std::move(peer));
  if (method != "GET" && method != "HEAD") {
    const auto max_body = static_cast<std::uint64_t>(store->options().max_body);
    // Refuses a body that declares itself too large before reading it. A missing or unreadable
    // length passes, and the limit given to read_body() then applies.
    if (auto cl = request.headers.get("content-length")) {
      auto n = text::parse_content_length(*cl);
      if (n && *n > max_body) co_return with_security_headers(home_error(413, "too_large"));
    }
    std::optional<std::string> body;
    const auto started = std::chrono::steady_clock::now();
    try {
      // The request and the limit are parameters, not captures: the lambda object is gone after
      // this statement, while parameters live in the coroutine's own frame.
      auto read = [](http::Request& r, std::uint64_t limit) -> asio::awaitable<std::string> {
        auto whole = co_await r.read_body(limit);
        co_return std::string(whole);
      }(request, max_body);
      auto limited = async::with_timeout(kBodyDeadline, std::move(read));
      body = co_await std::move(limited);
    } catch (const std::exception&) {
      // The server's body reader reports the cancellation at the deadline
      // as a read failure of its own; the clock tells which came first.
      if (std::chrono::steady_clock::now() - started >= kBodyDeadline)
        co_return with_security_headers(home_error(408, "request_timeout"));
      co_return with_security_headers(home_error(413, "too_large"));
    }
    if (!body) co_return with_security_headers(home_error(408, "request_timeout"));
    h.body = std::move(*body);
  }
  HomeResponse answer;
  try {
    // The signature is checked here, on the request's thread. A signed read
    // of the device list is answered here too when it passes every check
    // in memory, once its replay record is committed; the rest waits for
    // the store's transaction (SQLite, and a sync when it writes) on the
    // blocking pool.
    const AuthPrecheck pre = store->precheck(h);
    // The callback keeps its own share of this, so it has somewhere to write whenever it runs. The
    // flag is atomic because the store's holder may run it on another thread.
    struct Recorded {
      async::Event event;
      std::atomic<bool> ok{false};
    };
    auto recorded = std::make_shared<Recorded>();
    auto ex = co_await asio::this_coro::executor;
    auto later = [ex](std::function<void()> job) { asio::post(ex, std::move(job)); };
    auto now = store->answer_from_memory(
        h, pre,
        [recorded](bool ok) {
          // The result must be stored before the event is set, or the waiter could wake and read
          // the initial false.
          recorded->ok.store(ok);
          recorded->event.set();
        },
        later);
    if (now) {
      // When the store was busy, the record goes out with the next group
      // of them, which the store's holder or a later turn commits.
      if (!recorded->event.is_set()) co_await recorded->event.wait();
      // An answer whose replay record failed to commit is withheld, and the client gets a 500 in
      // its place.
      answer = recorded->ok.load() ? std::move(*now) : home_error(500, "internal_error");
    } else {
      // Passes the precheck on, so the transaction runs at its time and can use its results. Both
      // borrowed objects outlive the job because the next line waits for it.
      auto job = [&] { return store->handle_request(h, &pre); };
      answer = co_await async::run_blocking(std::move(job));
    }
  } catch (const std::exception&) {
    answer = home_error(500, "internal_error");
  }
  co_return with_security_headers(answer);
}

// The peer comes from the fixed address or from the connection itself; no request header is
// consulted. Each request takes its own share of the store, which stays open while one is running.
http::Handler home_router(std::shared_ptr<HomeStore> store, std::optional<std::string> fixed_peer) {
  return [store = std::move(store), fixed_peer = std::move(fixed_peer)](http::Request& request)
             -> asio::awaitable<http::Response> {
    std::string peer = "127.0.0.1";
    if (fixed_peer) {
      peer = *fixed_peer;
    } else if (auto* a = request.extensions.get<http::PeerAddress>()) {
      peer = client_address_text(a->peer_ip);
    }
    auto handled = home_request_handler(store, std::move(peer), request);
    co_return co_await std::move(handled);
  };
}

// This coroutine is the writer and the only one that sends on the socket. The reader it spawns
// borrows the socket, the store and the queue, so this one must not return before the reader is
// done.
asio::awaitable<void> socket_session(SocketRegistration reg, http::WebSocket& ws) {
  ws.set_message_limit(kWsMessageMax);
  ws.set_close_timeout(std::chrono::seconds(5));
  const std::int64_t idle_s = reg.store().options().ws_idle_s;
  // Pings go out at half the idle limit, so a live device has time to answer before it runs out. A
  // limit of 20 s gives 10,000 ms; a limit of 0 turns idle closing off and keeps a ping every
  // 30,000 ms.
  std::int64_t period_ms = idle_s == 0 ? 30'000 : std::clamp<std::int64_t>(idle_s * 1000 / 2, 200, 30'000);
  auto last_activity = std::make_shared<std::atomic<std::int64_t>>(steady_ms());
  // Control frames such as pongs count as activity, so a quiet but living device is not closed as
  // idle.
  ws.on_control_frame([last_activity] { last_activity->store(steady_ms()); });
  SocketQueue& queue = reg.queue();
  HomeStore& store = reg.store();
  const std::uint64_t id = reg.id();

  // Reads frames one at a time; each is handled before the next is read.
  // Its end is told to the writer through the socket's own queue.
  auto reader_done = std::make_shared<async::Event>();
  auto ex = co_await asio::this_coro::executor;
  async::spawn(ex, [](http::WebSocket& ws, HomeStore& store, std::uint64_t id, SocketQueue& queue,
                      std::shared_ptr<std::atomic<std::int64_t>> last,
                      std::shared_ptr<async::Event> done) -> asio::awaitable<void> {
    try {
      while (true) {
        auto m = co_await ws.read();
        if (!m) break;
        last->store(steady_ms());
        // Binary frames are dropped, though they have already counted as activity.
        if (m->binary) continue;
        if (m->data == "ping") {
          // Answered through the queue, which leaves all sending to the writer, and without a call
          // to the store.
          queue.try_send({false, 0, "pong"});
          continue;
        }
        std::string text = std::move(m->data);
        auto job = [&store, id, &text] { store.handle_socket_message(id, text); };
        co_await async::run_blocking(std::move(job));
      }
    } catch (const std::exception&) {
    }
    queue.try_send({true, 0, ""});  // code 0: the device went away
    done->set();
  }(ws, store, id, queue, last_activity, reader_done));

  // Starting at the present time makes the first wait zero, so the first ping does not wait a
  // whole period.
  std::int64_t next_tick = steady_ms();
  bool close_sent = false;
  try {
    while (true) {
      // Sending a message leaves next_tick alone, so steady traffic does not keep pushing the ping
      // and the idle check back.
      std::int64_t wait = std::max<std::int64_t>(0, next_tick - steady_ms());
      auto receive = queue.receive();
      auto limited = async::with_timeout(std::chrono::milliseconds(wait), std::move(receive));
      auto item = co_await std::move(limited);
      if (item) {
        if (!*item) break;  // no sender left: the hub dropped the socket
        SocketMessage& m = **item;
        if (m.close) {
          if (m.code != 0) {
            // Set before the close is awaited, so that a close that throws is not tried again
            // below.
            close_sent = true;
            std::string reason = m.text;
            co_await ws.close(m.code, std::move(reason));
          }
          break;
        }
        http::WsMessage out{false, std::move(m.text)};
        co_await ws.send(std::move(out));
        continue;
      }
      // Looked at only on a tick, so an idle socket may outlast its limit by up to about one
      // period.
      if (idle_s != 0 && steady_ms() - last_activity->load() > idle_s * 1000) {
        close_sent = true;
        std::string reason = "idle";
        co_await ws.close(kCloseIdle, std::move(reason));
        break;
      }
      co_await ws.ping();
      // Counted from the planned time, not the present one, so small delays do not add up.
      next_tick += period_ms;
    }
  } catch (const std::exception&) {
  }
  if (!reader_done->is_set()) {
    try {
      // Ends the connection so that a reader still waiting for a frame returns; otherwise the wait
      // below could go on for as long as the device stays silent.
      if (!close_sent) co_await ws.close();
    } catch (const std::exception&) {
    }
    co_await reader_done->wait();
  }
  co_return;
}

}  // namespace j8::home

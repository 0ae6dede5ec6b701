#include "j8/daemon/http/server.hpp"

#include <sys/socket.h>

#include <array>
#include <atomic>
#include <mutex>
#include <unordered_map>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/text/ascii.hpp"
#include "j8/daemon/http/websocket.hpp"

namespace j8::daemon::http {
namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

using Parser = bhttp::request_parser<bhttp::buffer_body>;

constexpr std::chrono::seconds kHeaderTimeout{120};
// How often idle connections are looked over for one past kHeaderTimeout.
constexpr std::chrono::seconds kSweepEvery{5};
constexpr std::chrono::seconds kLingerTimeout{2};
// Unread request body discarded after the answer, so that the client sees the
// answer rather than a reset.
constexpr std::uint64_t kLingerBytes = 64ull << 20;

class BeastBody final : public BodySource {
 public:
  BeastBody(beast::tcp_stream& s, beast::flat_buffer& b, Parser& p, bool expect_continue)
      : stream_(s), buf_(b), parser_(p), expect_continue_(expect_continue) {}

  asio::awaitable<std::size_t> read_some(std::span<char> into) override {
    while (!parser_.is_done()) {
      if (expect_continue_) {
        expect_continue_ = false;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(kContinue), kTuple);
        if (ec) throw BodyReadError(ec.message());
      }
      auto& body = parser_.get().body();
      body.data = into.data();
      body.size = into.size();
      auto [ec, n] = co_await bhttp::async_read_some(stream_, buf_, parser_, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) throw BodyReadError(ec.message());
      std::size_t got = into.size() - body.size;
      if (got > 0) co_return got;
    }
    co_return 0;
  }
  bool done() const override { return parser_.is_done(); }

 private:
  beast::tcp_stream& stream_;
  beast::flat_buffer& buf_;
  Parser& parser_;
  bool expect_continue_;
};

Request to_request(Parser& p) {
  auto& h = p.get();
  Request r;
  r.method_name = std::string(h.method_string());
  r.method = method_from_text(r.method_name);
  r.target = std::string(h.target());
  for (const auto& f : h) r.headers.add(std::string(f.name_string()), std::string(f.value()));
  return r;
}

// The head of an answer whose body is `res.body`: status line, the answer's
// fields, the connection's fate and the body's length (which a HEAD answer
// gives for the GET answer it stands for). Line breaks in a value would end
// the field early: they become spaces.
std::string whole_body_head(const Response& res, unsigned version, bool keep_alive) {
  std::string out;
  out.reserve(256);
  out += version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(res.status);
  out += ' ';
  std::string_view reason = bhttp::obsolete_reason(static_cast<bhttp::status>(res.status));
  out += reason;
  out += "\r\n";
  for (const auto& [name, value] : res.headers.fields()) {
    if (text::ascii_iequals(name, "content-length") || text::ascii_iequals(name, "transfer-encoding") ||
        text::ascii_iequals(name, "connection")) {
      continue;
    }
    out += name;
    out += ": ";
    std::size_t at = out.size();
    out += value;
    for (std::size_t i = at; i < out.size(); ++i) {
      if (out[i] == '\r' || out[i] == '\n') out[i] = ' ';
    }
    out += "\r\n";
  }
  if (version == 10 && keep_alive) out += "Connection: keep-alive\r\n";
  if (version != 10 && !keep_alive) out += "Connection: close\r\n";
  out += "Content-Length: ";
  out += std::to_string(res.body.size());
  out += "\r\n\r\n";
  return out;
}

template <class Body>
void copy_head(const Response& from, bhttp::response<Body>& to, unsigned version, bool keep_alive) {
  to.version(version);
  to.result(from.status);
  for (const auto& [n, v] : from.headers.fields()) to.insert(n, v);
  to.keep_alive(keep_alive);
}

}  // namespace

struct WebSocket::Impl {
  websocket::stream<beast::tcp_stream> ws;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<std::optional<WsMessage>> WebSocket::read() {
  beast::flat_buffer b;
  auto [ec, n] = co_await impl_->ws.async_read(b, kTuple);
  if (ec == websocket::error::closed) co_return std::nullopt;
  if (ec) throw BodyReadError(ec.message());
  co_return WsMessage{!impl_->ws.got_text(), beast::buffers_to_string(b.data())};
}

asio::awaitable<void> WebSocket::send(WsMessage m) {
  impl_->ws.binary(m.binary);
  co_await impl_->ws.async_write(asio::buffer(m.data), asio::use_awaitable);
}

asio::awaitable<void> WebSocket::close() {
  auto [ec] = co_await impl_->ws.async_close(websocket::close_code::normal, kTuple);
  (void)ec;
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  auto [ec] = co_await impl_->ws.async_close(why, kTuple);
  (void)ec;
}

asio::awaitable<void> WebSocket::ping() {
  co_await impl_->ws.async_ping({}, asio::use_awaitable);
}

void WebSocket::set_message_limit(std::size_t bytes) {
  impl_->ws.read_message_max(bytes);
  impl_->ws.auto_fragment(false);
}

void WebSocket::set_close_timeout(std::chrono::milliseconds limit) {
  websocket::stream_base::timeout t{};
  t.handshake_timeout = limit;
  t.idle_timeout = websocket::stream_base::none();
  t.keep_alive_pings = false;
  impl_->ws.set_option(t);
}

void WebSocket::on_control_frame(std::function<void()> fn) {
  impl_->ws.control_callback([fn = std::move(fn)](websocket::frame_type, beast::string_view) { fn(); });
}

struct Server::Impl : std::enable_shared_from_this<Impl> {
  // One per connection. A connection's coroutine runs on no strand (a strand
  // costs every resumption a lock), so stop() never touches the socket
  // object: it shuts the reading side of an idle connection down in the
  // kernel, which ends the pending (or next) read with end of stream.
  // Waiting for a request is timed by one sweep over all connections rather
  // than a timer per request, which every worker would arm and cancel under
  // the reactor's one lock.
  struct Conn {
    int fd = -1;  // guarded by `mu`
    std::atomic<bool> idle{true};
    std::atomic<std::int64_t> idle_since{0};  // steady clock, milliseconds
    // Set before its read is ended from outside: it then closes silently.
    std::atomic<bool> ended{false};
    void end() {
      ended.store(true);
      ::shutdown(fd, SHUT_RD);
    }
  };

  asio::any_io_executor ex;
  Handler handler;
  tcp::acceptor acceptor;
  std::mutex mu;
  // Guarded by `mu`; an entry's fd stays open while it is in the map.
  std::unordered_map<std::uint64_t, std::shared_ptr<Conn>> conns;
  std::uint64_t next_id = 0;
  std::atomic<bool> stopping{false};

  Impl(asio::any_io_executor e, Handler h) : ex(e), handler(std::move(h)), acceptor(e) {}

  // Marks the connection idle; false once the server stops. Sequentially
  // consistent against stop(): either stop() sees the connection idle and
  // ends its read, or the connection sees the server stopping.
  bool set_idle(Conn& c) {
    c.idle_since.store(now_ms());
    c.idle.store(true);
    return !stopping.load();
  }
  static std::int64_t now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }

  // Ends the wait of every connection idle for longer than `idle_limit`
  // (a client that sends nothing, or half a head, does not hold its
  // connection forever). Runs on its own strand, where stop() cancels it.
  std::chrono::milliseconds idle_limit = kHeaderTimeout;
  asio::strand<asio::any_io_executor> sweep_strand{asio::make_strand(ex)};
  asio::steady_timer sweep_timer{sweep_strand};
  // A static coroutine: its frame keeps the server's state alive.
  static asio::awaitable<void> sweep_idle(std::shared_ptr<Impl> self) {
    Impl& s = *self;
    const std::int64_t limit = s.idle_limit.count();
    while (!s.is_stopping()) {
      s.sweep_timer.expires_after(std::min<std::chrono::milliseconds>(kSweepEvery, s.idle_limit / 4));
      auto [ec] = co_await s.sweep_timer.async_wait(kTuple);
      if (ec || s.is_stopping()) break;
      const std::int64_t now = now_ms();
      std::lock_guard lock(s.mu);
      for (auto& [id, c] : s.conns) {
        if (c->idle.load() && c->fd >= 0 && now - c->idle_since.load() >= limit) c->end();
      }
    }
  }
  bool is_stopping() const { return stopping.load(); }

  asio::awaitable<void> write_response(beast::tcp_stream& stream, Response& res, bool head,
                                       unsigned version, bool keep_alive) {
    if (!res.body_stream) {
      // A whole body: the head is written here, and head and body go out in
      // one gather write (Beast's serializer costs more than the rest of a
      // small answer).
      std::string text = whole_body_head(res, version, keep_alive);
      std::array<asio::const_buffer, 2> parts{asio::buffer(text),
                                              head ? asio::const_buffer() : asio::buffer(res.body)};
      co_await asio::async_write(stream, parts, asio::use_awaitable);
      co_return;
    }
    bhttp::response<bhttp::buffer_body> out;
    copy_head(res, out, version, keep_alive);
    if (!res.headers.get("content-length") && !head) out.chunked(true);
    out.body().data = nullptr;
    out.body().more = !head;
    bhttp::response_serializer<bhttp::buffer_body> sr{out};
    co_await bhttp::async_write_header(stream, sr, asio::use_awaitable);
    if (head) co_return;
    std::vector<char> chunk(65536);
    while (true) {
      std::size_t n = co_await res.body_stream(chunk);
      out.body().data = n ? chunk.data() : nullptr;
      out.body().size = n;
      out.body().more = n != 0;
      auto [ec, w] = co_await bhttp::async_write(stream, sr, kTuple);
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) throw beast::system_error(ec);
      if (n == 0) break;
    }
  }

  // Reads and drops what is left of a body the handler did not read, then
  // lets the connection close.
  static asio::awaitable<void> linger(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream.expires_after(kLingerTimeout);
    std::array<char, 65536> sink;
    std::uint64_t total = 0;
    while (total < kLingerBytes) {
      auto [e, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      if (e) break;
      total += n;
    }
  }

  asio::awaitable<void> serve(tcp::socket socket) {
    auto self = shared_from_this();
    beast::tcp_stream stream(std::move(socket));
    auto conn = std::make_shared<Conn>();
    conn->fd = stream.socket().native_handle();
    std::uint64_t id;
    {
      std::lock_guard lock(mu);
      id = next_id++;
      conns.emplace(id, conn);
    }
    try {
      co_await serve_requests(stream, *conn);
    } catch (const std::exception&) {
      // A connection that fails ends; the others go on.
    }
    {
      std::lock_guard lock(mu);
      conns.erase(id);
    }
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  }

  asio::awaitable<void> serve_requests(beast::tcp_stream& stream, Conn& conn) {
    beast::flat_buffer buf;
    PeerAddress addresses;
    {
      beast::error_code ec;
      auto remote = stream.socket().remote_endpoint(ec);
      auto local = stream.socket().local_endpoint(ec);
      if (ec) co_return;
      addresses = {remote.address().to_string(), remote.port(), local.address().to_string(), local.port()};
    }
    auto slot = std::make_shared<ConnectionSlot>();
    while (true) {
      if (!set_idle(conn)) co_return;
      Parser parser;
      parser.body_limit(boost::none);
      parser.header_limit(64 * 1024);
      auto [ec, n] = co_await bhttp::async_read_header(stream, buf, parser, kTuple);
      if (ec) {
        if (!conn.ended.load() && ec != bhttp::error::end_of_stream && ec != asio::error::operation_aborted &&
            ec != beast::error::timeout && ec != asio::error::eof &&
            ec != asio::error::connection_reset) {
          Response bad = plain_text(400, "Bad Request");
          co_await write_response(stream, bad, false, 11, false);
        }
        co_return;
      }
      conn.idle.store(false);

      auto& head = parser.get();
      Request req = to_request(parser);
      bool expect = text::ascii_iequals(std::string_view(head[bhttp::field::expect]), "100-continue");
      auto body = std::make_shared<BeastBody>(stream, buf, parser, expect);
      req.set_body_source(body);
      req.extensions.insert(Upgradable{});
      req.extensions.insert(addresses);
      req.extensions.insert(slot);
      bool is_head = req.method == Method::head;

      Response res = co_await handler(req);

      if (res.status == 101 && res.on_upgrade) {
        {
          // The socket now closes with the WebSocket, before the entry goes.
          std::lock_guard lock(mu);
          conn.fd = -1;
        }
        websocket::stream<beast::tcp_stream> ws(std::move(stream));
        co_await ws.async_accept(head, asio::use_awaitable);
        WebSocket socket(std::make_unique<WebSocket::Impl>(WebSocket::Impl{std::move(ws)}));
        co_await res.on_upgrade(socket);
        co_return;
      }

      bool body_done = body->done();
      bool keep = head.keep_alive() && body_done && !is_stopping();
      co_await write_response(stream, res, is_head, head.version(), keep);
      if (!body_done) {
        co_await linger(stream);
        co_return;
      }
      if (!keep) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    while (true) {
      auto [ec, socket] =
          co_await acceptor.async_accept(ex, kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) break;
        continue;
      }
      auto exec = socket.get_executor();
      asio::co_spawn(exec, serve(std::move(socket)), asio::detached);
    }
  }
};

Server::Server(asio::any_io_executor executor, std::shared_ptr<const Router> router)
    : impl_(std::make_shared<Impl>(
          executor, [router = std::move(router)](Request& req) { return router->handle(req); })) {}

Server::Server(asio::any_io_executor executor, Handler handler)
    : impl_(std::make_shared<Impl>(executor, std::move(handler))) {}

Server::~Server() = default;

std::uint16_t Server::listen(const std::string& address, std::uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(address), port);
  auto& a = impl_->acceptor;
  a.open(ep.protocol());
  a.set_option(asio::socket_base::reuse_address(true));
  a.bind(ep);
  a.listen(asio::socket_base::max_listen_connections);
  return a.local_endpoint().port();
}

void Server::set_idle_limit(std::chrono::milliseconds limit) { impl_->idle_limit = limit; }

asio::awaitable<void> Server::run() {
  auto impl = impl_;
  asio::co_spawn(impl->sweep_strand, Impl::sweep_idle(impl), asio::detached);
  co_await impl->accept_loop();
  asio::steady_timer t(co_await asio::this_coro::executor);
  while (true) {
    {
      std::lock_guard lock(impl->mu);
      if (impl->conns.empty()) break;
    }
    t.expires_after(std::chrono::milliseconds(10));
    co_await t.async_wait(asio::use_awaitable);
  }
}

void Server::stop() {
  auto impl = impl_;
  impl->stopping.store(true);
  {
    std::lock_guard lock(impl->mu);
    for (auto& [id, c] : impl->conns) {
      if (c->idle.load() && c->fd >= 0) c->end();
    }
  }
  asio::post(impl->acceptor.get_executor(), [impl] {
    beast::error_code ec;
    impl->acceptor.close(ec);
  });
  asio::post(impl->sweep_strand, [impl] { impl->sweep_timer.cancel(); });
}

}  // namespace j8::daemon::http

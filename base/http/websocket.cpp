#include "base/http/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>

#include "base/http/byte_stream_adapter.hpp"

namespace j8::http {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

// The session's operations over whichever stream carries it: a TCP socket,
// or a ByteStream (a multiplexed stream of an encrypted session).
struct WebSocket::Impl {
  virtual ~Impl() = default;
  virtual asio::awaitable<std::optional<WsMessage>> read() = 0;
  virtual asio::awaitable<void> send(WsMessage m) = 0;
  virtual asio::awaitable<void> close(websocket::close_reason why) = 0;
  virtual asio::awaitable<void> ping() = 0;
  virtual void set_message_limit(std::size_t bytes) = 0;
  virtual void set_close_timeout(std::chrono::milliseconds limit) = 0;
  virtual void on_control_frame(std::function<void()> fn) = 0;
};

namespace {

template <class Next>
struct WsOver final : WebSocket::Impl {
  explicit WsOver(Next next) : ws(std::move(next)) {}
  websocket::stream<Next> ws;

  asio::awaitable<std::optional<WsMessage>> read() override {
    beast::flat_buffer b;
    auto [ec, n] = co_await ws.async_read(b, asio::as_tuple(asio::use_awaitable));
    if (ec == websocket::error::closed) co_return std::nullopt;
    if (ec) throw BodyReadError(ec.message());
    co_return WsMessage{!ws.got_text(), beast::buffers_to_string(b.data())};
  }
  asio::awaitable<void> send(WsMessage m) override {
    ws.binary(m.binary);
    co_await ws.async_write(asio::buffer(m.data), asio::use_awaitable);
  }
  asio::awaitable<void> close(websocket::close_reason why) override {
    auto [ec] = co_await ws.async_close(why, asio::as_tuple(asio::use_awaitable));
    (void)ec;
  }
  asio::awaitable<void> ping() override { co_await ws.async_ping({}, asio::use_awaitable); }
  void set_message_limit(std::size_t bytes) override {
    ws.read_message_max(bytes);
    ws.auto_fragment(false);
  }
  void set_close_timeout(std::chrono::milliseconds limit) override {
    websocket::stream_base::timeout t{};
    t.handshake_timeout = limit;
    t.idle_timeout = websocket::stream_base::none();
    t.keep_alive_pings = false;
    ws.set_option(t);
  }
  void on_control_frame(std::function<void()> fn) override {
    ws.control_callback([fn = std::move(fn)](websocket::frame_type, beast::string_view) { fn(); });
  }
};

}  // namespace

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

asio::awaitable<std::optional<WsMessage>> WebSocket::read() { return impl_->read(); }

asio::awaitable<void> WebSocket::send(WsMessage m) { return impl_->send(std::move(m)); }

asio::awaitable<void> WebSocket::close() {
  websocket::close_reason why(websocket::close_code::normal);
  return impl_->close(why);
}

asio::awaitable<void> WebSocket::close(std::uint16_t code, std::string reason) {
  websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
  return impl_->close(why);
}

asio::awaitable<void> WebSocket::ping() { return impl_->ping(); }

void WebSocket::set_message_limit(std::size_t bytes) { impl_->set_message_limit(bytes); }

void WebSocket::set_close_timeout(std::chrono::milliseconds limit) { impl_->set_close_timeout(limit); }

void WebSocket::on_control_frame(std::function<void()> fn) { impl_->on_control_frame(std::move(fn)); }

namespace detail {
namespace {

struct RunOnExit {
  std::function<void()> f;
  ~RunOnExit() {
    if (f) f();
  }
};

template <class Next>
asio::awaitable<void> session_on_strand(Next next, beast::http::request<beast::http::empty_body> head,
                                        std::function<asio::awaitable<void>(WebSocket&)> session,
                                        std::function<void()> before_close) {
  auto impl = std::make_unique<WsOver<Next>>(std::move(next));
  WsOver<Next>* ws = impl.get();
  WebSocket socket_for_handler(std::move(impl));
  // Declared after the socket's owner: runs before the socket closes.
  RunOnExit release{std::move(before_close)};
  co_await ws->ws.async_accept(head, asio::use_awaitable);
  co_await session(socket_for_handler);
}

beast::http::request<beast::http::empty_body> upgrade_head(const Request& request, unsigned version) {
  beast::http::request<beast::http::empty_body> head;
  head.method_string(request.method_name);
  head.target(request.target);
  head.version(version);
  for (const auto& [name, value] : request.headers.fields()) head.insert(name, value);
  return head;
}

}  // namespace

asio::awaitable<void> serve_websocket(tcp::socket socket, const Request& request, unsigned version,
                                      std::function<asio::awaitable<void>(WebSocket&)> session,
                                      std::function<void()> before_close) {
  auto head = upgrade_head(request, version);
  Strand strand = asio::make_strand(socket.get_executor());
  boost::system::error_code ec;
  auto local = socket.local_endpoint(ec);
  auto protocol = ec ? tcp::v4() : local.protocol();
  tcp::socket on_strand(strand, protocol, socket.release());
  beast::tcp_stream next(std::move(on_strand));
  co_await asio::co_spawn(
      strand, session_on_strand(std::move(next), std::move(head), std::move(session), std::move(before_close)),
      asio::use_awaitable);
}

asio::awaitable<void> serve_websocket(std::shared_ptr<ByteStream> stream, const Request& request, unsigned version,
                                      std::function<asio::awaitable<void>(WebSocket&)> session,
                                      std::function<void()> before_close) {
  auto head = upgrade_head(request, version);
  Strand strand = asio::make_strand(co_await asio::this_coro::executor);
  ByteStreamAdapter next(strand, std::move(stream));
  co_await asio::co_spawn(
      strand, session_on_strand(std::move(next), std::move(head), std::move(session), std::move(before_close)),
      asio::use_awaitable);
}

}  // namespace detail
}  // namespace j8::http

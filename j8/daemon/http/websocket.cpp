/*
 * Serves one WebSocket session on a connection whose upgrade request is already parsed.
 * serve_websocket rebuilds the request head for Beast and moves the socket onto a strand of its
 * own; there session_on_strand answers the handshake and hands the handler a WebSocket over the
 * Beast stream in Impl. before_close runs once the handler has returned or thrown, before that
 * stream is destroyed.
 */
#include "j8/daemon/http/upgrade.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/websocket.hpp>

namespace j8::daemon::http {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::any_io_executor>;

struct WebSocket::Impl {
  websocket::stream<beast::tcp_stream> ws;
};

WebSocket::WebSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WebSocket::~WebSocket() = default;

// Each call reads one whole message into a fresh buffer. A finished close handshake gives nullopt;
// any other failure throws BodyReadError.
asio::awaitable<std::optional<WsMessage>> WebSocket::read() {
  beast::flat_buffer b;
  auto [ec, n] = co_await impl_->ws.async_read(b, asio::as_tuple(asio::use_awaitable));
  if (ec == websocket::error::closed) co_return std::nullopt;
  if (ec) throw BodyReadError(ec.message());
  co_return WsMessage{!impl_->ws.got_text(), beast::buffers_to_string(b.data())};
}

// m is held by value so that its bytes outlive the write, which only refers to them. The binary
// flag belongs to the stream, so a second send must wait for the first.
asio::awaitable<void> WebSocket::send(WsMessage m) {
  impl_->ws.binary(m.binary);
  co_await impl_->ws.async_write(asio::buffer(m.data), asio::use_awaitable);
}

asio::awaitable<void> WebSocket::close() {
  auto [ec] = co_await impl_->ws.async_close(websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
  (void)ec;
}

namespace detail {
namespace {

struct RunOnExit {
  std::function<void()> f;
  ~RunOnExit() {
    if (f) f();
  }
};

asio::awaitable<void> session_on_strand(tcp::socket socket, beast::http::request<beast::http::empty_body> head,
                                        std::function<asio::awaitable<void>(WebSocket&)> session,
                                        std::function<void()> before_close) {
  auto impl = std::make_unique<WebSocket::Impl>(WebSocket::Impl{websocket::stream<beast::tcp_stream>(std::move(socket))});
  WebSocket::Impl* ws = impl.get();
  WebSocket socket_for_handler(std::move(impl));
  // Declared after the socket's owner: runs before the socket closes.
  RunOnExit release{std::move(before_close)};
  // A failed handshake throws past the handler, yet release still runs.
  co_await ws->ws.async_accept(head, asio::use_awaitable);
  co_await session(socket_for_handler);
}

}  // namespace

asio::awaitable<void> serve_websocket(tcp::socket socket, const Request& request, unsigned version,
                                      std::function<asio::awaitable<void>(WebSocket&)> session,
                                      std::function<void()> before_close) {
  beast::http::request<beast::http::empty_body> head;
  head.method_string(request.method_name);
  head.target(request.target);
  head.version(version);
  // insert, unlike set, keeps repeated fields.
  for (const auto& [name, value] : request.headers.fields()) head.insert(name, value);

  Strand strand = asio::make_strand(socket.get_executor());
  boost::system::error_code ec;
  // A socket's executor is fixed, so the native handle goes to a new socket on the strand. The
  // protocol is read before release() takes the handle away; if the endpoint can't be read, IPv4
  // is assumed.
  auto local = socket.local_endpoint(ec);
  auto protocol = ec ? tcp::v4() : local.protocol();
  tcp::socket on_strand(strand, protocol, socket.release());
  co_await asio::co_spawn(strand,
                          session_on_strand(std::move(on_strand), std::move(head), std::move(session),
                                            std::move(before_close)),
                          asio::use_awaitable);
}

}  // namespace detail
}  // namespace j8::daemon::http

#include "j8/client/ws_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>

#include "base/async/time.hpp"

namespace j8::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

struct WsClient::Impl {
  explicit Impl(asio::any_io_executor ex) : ws(asio::make_strand(ex)) {}
  websocket::stream<beast::tcp_stream> ws;
  beast::flat_buffer buffer;
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

asio::any_io_executor WsClient::executor() const { return impl_->ws.get_executor(); }

namespace {

struct Parsed {
  std::string host, port, target;
};

Parsed parse(std::string_view url) {
  constexpr std::string_view scheme = "ws://";
  if (!url.starts_with(scheme)) throw j8::Error("unsupported url scheme: " + std::string(url));
  url.remove_prefix(scheme.size());
  auto slash = url.find('/');
  std::string_view authority = url.substr(0, slash);
  Parsed p;
  p.target = slash == std::string_view::npos ? "/" : std::string(url.substr(slash));
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos) throw j8::Error("bad port");
  p.host = std::string(authority.substr(0, colon));
  p.port = std::string(authority.substr(colon + 1));
  if (p.host.size() > 1 && p.host.front() == '[') p.host = p.host.substr(1, p.host.size() - 2);
  return p;
}

asio::awaitable<std::unique_ptr<WsClient>> open_now(std::string url, std::optional<std::string> host_header) {
  Parsed p = parse(url);
  auto ex = co_await asio::this_coro::executor;
  auto impl = std::make_unique<WsClient::Impl>(ex);
  tcp::resolver resolver(ex);
  try {
    auto resolving = resolver.async_resolve(p.host, p.port, asio::use_awaitable);
    auto found = co_await std::move(resolving);
    auto connecting = beast::get_lowest_layer(impl->ws).async_connect(found, asio::use_awaitable);
    co_await std::move(connecting);
  } catch (const boost::system::system_error& e) {
    throw j8::Error(e.code().message());
  }
  beast::get_lowest_layer(impl->ws).expires_never();
  impl->ws.read_message_max(41'943'040);
  websocket::response_type res;
  std::string host = host_header ? *host_header : p.host + ":" + p.port;
  try {
    auto shaking = impl->ws.async_handshake(res, host, p.target, asio::use_awaitable);
    co_await std::move(shaking);
  } catch (const boost::system::system_error& e) {
    if (res.result_int() != 0 && res.result_int() != 101) throw WsRefused(res.result_int(), res.body());
    throw j8::Error(e.code().message());
  }
  co_return std::make_unique<WsClient>(std::move(impl));
}

}  // namespace

asio::awaitable<std::unique_ptr<WsClient>> WsClient::open(std::string url, std::optional<std::string> host_header,
                                                          std::chrono::milliseconds limit) {
  auto opening = open_now(std::move(url), std::move(host_header));
  auto timed = async::timeout_or_throw(limit, std::move(opening));
  co_return co_await std::move(timed);
}

asio::awaitable<std::optional<WsClient::Frame>> WsClient::read() {
  impl_->buffer.clear();
  try {
    auto reading = impl_->ws.async_read(impl_->buffer, asio::use_awaitable);
    co_await std::move(reading);
  } catch (const boost::system::system_error& e) {
    if (e.code() == websocket::error::closed) {
      Frame f;
      f.kind = Frame::Kind::close;
      const auto& reason = impl_->ws.reason();
      if (reason.code != websocket::close_code::none) f.close_code = static_cast<std::uint16_t>(reason.code);
      f.data = std::string(reason.reason.data(), reason.reason.size());
      co_return f;
    }
    if (e.code() == asio::error::operation_aborted) throw;
    co_return std::nullopt;
  }
  Frame f;
  f.kind = impl_->ws.got_text() ? Frame::Kind::text : Frame::Kind::binary;
  f.data = beast::buffers_to_string(impl_->buffer.data());
  co_return f;
}

asio::awaitable<void> WsClient::send_text(std::string text) {
  impl_->ws.text(true);
  auto writing = impl_->ws.async_write(asio::buffer(text), asio::use_awaitable);
  co_await std::move(writing);
}

asio::awaitable<void> WsClient::ping() {
  auto pinging = impl_->ws.async_ping({}, asio::use_awaitable);
  co_await std::move(pinging);
}

asio::awaitable<void> WsClient::close() {
  try {
    auto closing = impl_->ws.async_close(websocket::close_code::normal, asio::use_awaitable);
    co_await std::move(closing);
  } catch (const std::exception&) {
  }
}

}  // namespace j8::client

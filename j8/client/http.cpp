#include "j8/client/http.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <fmt/core.h>

#include "j8/daemon/security/loopback_gate.hpp"

namespace j8::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

constexpr std::uint64_t kAnswerLimit = 256ull << 20;

asio::ip::tcp::endpoint endpoint_of(const HttpRequest& r) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address_v4(r.ip, ec);
  if (ec) throw TransportError(TransportKind::connect, http_url(r),
                               fmt::format("error sending request for url ({}): invalid address {}", http_url(r), r.ip),
                               "invalid address");
  return {a, r.port};
}

[[noreturn]] void fail(const HttpRequest& r, const boost::system::error_code& ec, bool connecting) {
  TransportKind kind = TransportKind::other;
  if (ec == beast::error::timeout) kind = TransportKind::timeout;
  else if (connecting) kind = TransportKind::connect;
  std::string url = http_url(r);
  std::string what = kind == TransportKind::timeout ? "operation timed out" : ec.message();
  throw TransportError(kind, url, fmt::format("error sending request for url ({}): {}", url, what), what);
}

}  // namespace

std::string TransportError::diagnostic() const {
  std::string_view k = kind_ == TransportKind::timeout   ? "timeout"
                       : kind_ == TransportKind::connect ? "connect"
                                                         : "request";
  return fmt::format("TransportError {{ kind: {}, url: \"{}\", source: \"{}\" }}", k, url_, cause_);
}

std::string http_url(const HttpRequest& r) { return fmt::format("http://{}:{}{}", r.ip, r.port, r.target); }

void via_loopback_gate(HttpRequest& r) {
  r.host = fmt::format("127.0.0.1:{}", r.port);
  r.ip = "127.0.0.1";
  r.port = daemon::security::start_loopback_gate(r.port);
}

asio::awaitable<HttpAnswer> http_exchange(HttpRequest r) {
  auto ex = co_await asio::this_coro::executor;
  beast::tcp_stream stream(ex);
  const auto ep = endpoint_of(r);
  const auto started = std::chrono::steady_clock::now();

  stream.expires_after(std::min(r.connect_limit, r.limit));
  auto [cec] = co_await stream.async_connect(ep, asio::as_tuple(asio::use_awaitable));
  if (cec) {
    // A connect limit shorter than the whole limit is a connect failure,
    // not the request's time-out.
    if (cec == beast::error::timeout && r.connect_limit < r.limit)
      fail(r, asio::error::timed_out, true);
    fail(r, cec, true);
  }
  stream.socket().set_option(asio::ip::tcp::no_delay(true));
  auto left = r.limit - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  stream.expires_after(std::max(left, std::chrono::milliseconds(1)));

  http::request<http::string_body> req{http::string_to_verb(r.method), r.target, 11};
  req.set(http::field::host, r.host ? *r.host : fmt::format("{}:{}", r.ip, r.port));
  req.set(http::field::accept, "*/*");
  if (r.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *r.json_body;
  }
  req.prepare_payload();
  auto [wec, wn] = co_await http::async_write(stream, req, asio::as_tuple(asio::use_awaitable));
  if (wec) fail(r, wec, false);

  beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kAnswerLimit);
  auto [rec, rn] = co_await http::async_read(stream, buf, parser, asio::as_tuple(asio::use_awaitable));
  if (rec) fail(r, rec, false);
  boost::system::error_code ignored;
  stream.socket().shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  auto res = parser.release();
  co_return HttpAnswer{res.result_int(), std::move(res.body())};
}

}  // namespace j8::client

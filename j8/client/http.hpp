// One HTTP/1.1 exchange with a daemon over plain TCP: the loopback and
// tailnet client under DaemonClient. Never uses a proxy; each request names
// its own connect and whole-request limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"

namespace j8::client {

struct HttpRequest {
  std::string method;    // "GET", "POST", ...
  std::string ip;        // IPv4 in dotted decimal (IPv6 without brackets)
  std::uint16_t port = 0;
  std::string target;    // path and query, beginning with "/"
  std::optional<std::string> json_body;
  std::chrono::milliseconds limit{15'000};
  std::chrono::milliseconds connect_limit{5'000};
  // The Host header's value; "<ip>:<port>" when not given.
  std::optional<std::string> host;
};

struct HttpAnswer {
  unsigned status = 0;
  std::string body;
};

enum class TransportKind : std::uint8_t { connect, timeout, other };

// A request that got no complete answer. what() is the client's own text,
// e.g. "error sending request for url (http://127.0.0.1:7313/v1/info):
// connection refused".
class TransportError : public j8::Error {
 public:
  TransportError(TransportKind kind, std::string url, std::string text, std::string cause)
      : j8::Error(std::move(text)), kind_(kind), url_(std::move(url)), cause_(std::move(cause)) {}
  TransportKind kind() const { return kind_; }
  const std::string& url() const { return url_; }
  // The diagnostic form: kind, url and cause.
  std::string diagnostic() const;

 private:
  TransportKind kind_;
  std::string url_;
  std::string cause_;
};

// "http://<ip>:<port><target>", or "http://<host><target>" when the request
// names its host: the daemon's own address, also through the loopback gate.
std::string http_url(const HttpRequest& r);

// Aims a request for 127.0.0.1:<port> at this process's loopback gate for
// that port (started on first use), which checks that the program listening
// there runs as this account before it relays a byte. The Host header keeps
// the target port. Without a gate the port is 0 and the request fails to
// connect.
void via_loopback_gate(HttpRequest& r);

// Sends the request with `Host: <ip>:<port>` and reads the whole answer.
// Throws TransportError.
boost::asio::awaitable<HttpAnswer> http_exchange(HttpRequest r);

}  // namespace j8::client

namespace j8::client {

struct RawAnswer;

// A request with its own headers and a byte body, and the answer with its
// headers: the file transfers' exchange. The body is only borrowed: it must
// stay alive until the exchange ends.
struct RawRequest {
  std::string method;
  std::string ip;
  std::uint16_t port = 0;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // sent as given
  std::span<const std::uint8_t> body;
  bool has_body = false;  // false: no body and no content-length
  std::chrono::milliseconds limit{15'000};
  std::chrono::milliseconds connect_limit{5'000};
  std::uint64_t answer_limit = 64ull << 20;
  // When set, a 2xx answer of another status is returned without its body
  // (a whole file sent in place of a range is not read into memory).
  std::optional<unsigned> body_only_for;
  // When not empty, a `body_only_for` answer's body of known length that
  // fits is read straight into these bytes (the caller's reused buffer)
  // instead of `RawAnswer::body`.
  std::span<std::uint8_t> body_into;
  // Streaming, for bodies that never sit whole in memory. With
  // `body_source`, the request body is `body_length` bytes that the source
  // fills in pieces (it answers how many bytes it put into the span; 0
  // before the end is an error). With `body_sink`, a 2xx answer's body is
  // handed over piece by piece as it arrives (first once with no bytes,
  // right after the head, which carries the status and headers) instead of
  // being kept in `RawAnswer::body`. While streaming, `idle_limit` bounds
  // each wait for the peer, and `limit` is not applied.
  std::function<boost::asio::awaitable<std::size_t>(std::span<std::uint8_t>)> body_source;
  std::uint64_t body_length = 0;
  std::function<boost::asio::awaitable<void>(const RawAnswer& head, std::span<const std::uint8_t> piece)>
      body_sink;
  std::chrono::milliseconds idle_limit{300'000};
  // Called each time the request has been written whole (again when it is
  // sent anew on a fresh connection).
  std::function<void()> sent;
  // Called when the answer's head has been read.
  std::function<void()> head;
  // When set, makes the connection in place of a connect to ip:port: the
  // connected socket's descriptor, which the request then owns, or -1 when
  // the connection was refused (a loopback connection made and checked as
  // the loopback gate checks those it relays, used without the relay).
  std::function<boost::asio::awaitable<int>()> connect;
};

struct RawAnswer {
  unsigned status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::vector<std::uint8_t> body;
  // The length of the body read into `RawRequest::body_into`, if it was.
  std::optional<std::size_t> into_length;
  // The first header of that (lower-case) name.
  std::optional<std::string> header(std::string_view name) const;
  std::string_view text() const { return {reinterpret_cast<const char*>(body.data()), body.size()}; }
};

// The same for a raw request: a Host header names the daemon.
void via_loopback_gate(RawRequest& r);

// As http_exchange, with `Host: <ip>:<port>` unless a host header is given.
// Throws TransportError; a body cut short is "error decoding response body".
boost::asio::awaitable<RawAnswer> http_exchange_raw(RawRequest r);

// One connection kept open between the requests of a task that sends many in
// a row to one daemon (HTTP keep-alive): no new connection, and no new look
// at who is calling, per request. Not for two tasks at once.
class HttpConnection {
 public:
  HttpConnection();
  ~HttpConnection();
  HttpConnection(HttpConnection&&) noexcept;
  HttpConnection& operator=(HttpConnection&&) noexcept;
  // As http_exchange_raw. A kept connection that the daemon closed in the
  // meantime (nothing of the answer came) is replaced by a new one and the
  // request sent once more: only for requests that may be repeated.
  boost::asio::awaitable<RawAnswer> exchange(RawRequest r);

 private:
  struct Open;
  std::unique_ptr<Open> open_;
};

}  // namespace j8::client

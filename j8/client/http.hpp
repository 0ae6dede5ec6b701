// One HTTP/1.1 exchange with a daemon over plain TCP: the loopback and
// tailnet client under DaemonClient. Never uses a proxy; each request names
// its own connect and whole-request limits.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"

namespace j8::client {

struct HttpRequest {
  std::string method;    // "GET", "POST", ...
  std::string ip;        // IPv4 in dotted decimal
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

// "http://<ip>:<port><target>".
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

// The client half of HTTP/1.1 over a byte stream that is not a socket (a
// multiplexed stream of an encrypted session): one request out, its answer
// back with the body streamed as the caller reads it. The server half is
// Server::serve_stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/http/byte_stream.hpp"
#include "j8/daemon/http/message.hpp"

namespace j8::daemon::http {

// No answer head arrived within the limit.
struct ExchangeTimedOut : std::runtime_error {
  ExchangeTimedOut() : std::runtime_error("no answer within the limit") {}
};
// The request cannot be written as HTTP/1.1 (a bad method, target or field).
struct ExchangeBadRequest : std::invalid_argument {
  using std::invalid_argument::invalid_argument;
};
// The stream ended or broke, or the answer is not HTTP/1.1, before the head.
struct ExchangeFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What goes out: the method as sent, an origin-form target, the fields (the
// caller chooses them; line breaks in names or values are refused), and the
// body of `body_of` when `has_body`: with a content-length field it is sent
// as is, without one it is sent chunked.
struct OutgoingRequest {
  std::string method;
  std::string target;
  Headers headers;
  Request* body_of = nullptr;
  bool has_body = false;
};

// Sends `out` over `stream`, then reads the answer head within `head_limit`
// (the limit covers only the head). The answer's body_stream reads the rest
// from the stream and owns it; the stream is closed when the body ends or
// the answer is dropped. A HEAD request's answer has no body. Throws
// ExchangeBadRequest, ExchangeTimedOut or ExchangeFailed; a request body that cannot be read
// (the local caller went away) is ExchangeFailed too.
boost::asio::awaitable<Response> exchange_over_stream(std::shared_ptr<ByteStream> stream, OutgoingRequest out,
                                                      std::chrono::milliseconds head_limit);

// Whether a request's own fields say it carries a body.
bool request_has_body(const Headers& headers);

}  // namespace j8::daemon::http

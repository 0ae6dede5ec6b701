// What a head's Content-Length and Transfer-Encoding fields declare, read by
// one strict rule. Several Content-Length fields count as one list, so two
// that differ make the length invalid (text::parse_content_length). A server
// and a forwarder that frame one request two ways are request smuggling.
#pragma once

#include <cstdint>
#include <string>

#include "base/http/message.hpp"

namespace j8::http {

struct ContentLength {
  enum class State { absent, valid, invalid } state = State::absent;
  std::uint64_t value = 0;  // when valid
};
ContentLength declared_body_length(const Headers& headers);

// How a request head frames its body (RFC 9112 section 6): a
// Transfer-Encoding is accepted only as the one coding `chunked`, in
// HTTP/1.1 or later and without a Content-Length beside it. Anything else
// is `invalid`: the server answers 400 and closes, since the end of the body
// could not be agreed on.
struct RequestFraming {
  enum class Kind { none, length, chunked, invalid } kind = Kind::none;
  std::uint64_t length = 0;  // for `length`
  std::string problem;       // for `invalid`
};
// `version` as the request line gives it: 10 for HTTP/1.0, 11 for HTTP/1.1.
RequestFraming declared_request_framing(const Headers& headers, unsigned version = 11);

}  // namespace j8::http

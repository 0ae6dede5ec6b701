// What a head's Content-Length fields declare, read by the one strict rule
// (text::parse_content_length): several fields count as one list, so two
// that differ make the length invalid. A server and a forwarder that read a
// length differently are request smuggling.
#pragma once

#include <cstdint>

#include "base/http/message.hpp"

namespace j8::http {

struct ContentLength {
  enum class State { absent, valid, invalid } state = State::absent;
  std::uint64_t value = 0;  // when valid
};
ContentLength declared_body_length(const Headers& headers);

}  // namespace j8::http

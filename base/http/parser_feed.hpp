// What every Beast HTTP parser we feed needs before it is handed bytes:
// the request parser of the server and the answer parser of the LAN dial.
#pragma once

#include <cstddef>

namespace j8::http::detail {

// The shortest rest of a chunked body from any point before its end: the
// last chunk "0\r\n\r\n". The parser checks the last chunk on the
// assumption that it is handed at least that much (it asserts it), so a body
// that arrives a byte at a time is not put to it before these bytes are
// buffered. Waiting for them never stalls a well-formed message.
inline constexpr std::size_t kChunkedRestMin = 5;

// True when the parser must not be handed `buffered` bytes yet: read more.
template <class Parser>
bool wants_more_before_put(const Parser& p, std::size_t buffered) {
  return p.is_header_done() && p.chunked() && !p.is_done() && buffered < kChunkedRestMin;
}

}  // namespace j8::http::detail

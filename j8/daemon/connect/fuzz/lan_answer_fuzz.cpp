// Another device's answer on a stream: the decoder never reads out of
// bounds, never writes past the body buffer it is given, and takes no more
// than it is given.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "j8/daemon/connect/dial_lan_answer.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks a HEAD answer and the body buffer's size.
  const bool head = data[0] & 1;
  std::vector<char> body(1 + (data[0] >> 1));
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);
  j8::daemon::connect::AnswerDecoder d(head);
  try {
    std::size_t at = 0;
    while (at < in.size() && !d.done()) {
      std::size_t produced = 0;
      std::size_t used = d.put(in.substr(at), body, produced);
      if (used > in.size() - at || produced > body.size()) __builtin_trap();
      if (used == 0 && produced == 0) break;
      at += used;
    }
    d.put_eof();
    (void)d.fields();
    (void)d.status();
  } catch (const j8::daemon::connect::AnswerError&) {
  }
  return 0;
}

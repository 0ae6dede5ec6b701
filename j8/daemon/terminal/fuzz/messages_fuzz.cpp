// Client text frames: a resize pair within bounds, or nothing; never a crash.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "j8/daemon/terminal/messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = j8::daemon::terminal::parse_resize(text)) {
    if (r->first < 1 || r->first > 500 || r->second < 1 || r->second > 500) std::abort();
  }
  return 0;
}

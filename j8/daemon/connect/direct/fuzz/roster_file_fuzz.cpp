// The reader of "direct-roster.json": any bytes give a record or a ReadError.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "j8/daemon/connect/direct/roster_cache.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    auto h = j8::daemon::connect::direct::read_held(std::string_view(reinterpret_cast<const char*>(data), size));
    (void)j8::daemon::connect::direct::held_json(h);
  } catch (const j8::Error&) {
  } catch (const std::exception&) {
  }
  return 0;
}

// The joining computer's shim reads a redeem body from a local program and
// the owner's status answer from the network: neither may crash it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "j8/daemon/connect/direct_join_member.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)j8::daemon::connect::redeem_device_text(text);
  (void)j8::daemon::connect::redeem_token_matches(text, "j8i1.a.bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb");
  (void)j8::daemon::connect::join_standing(text);
  return 0;
}

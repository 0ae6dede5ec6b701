// Wake and stay-awake bodies and MAC texts: read or refused, never a crash;
// a MAC that reads is six bytes that are neither all zeros nor all ones.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/error/error.hpp"
#include "j8/daemon/machine/awake.hpp"
#include "j8/daemon/machine/wake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = j8::daemon::machine::parse_mac(text);
  if (auto* b = std::get_if<j8::daemon::machine::MacBytes>(&m)) {
    bool zeros = true, ones = true;
    for (auto x : *b) zeros = zeros && x == 0, ones = ones && x == 0xFF;
    if (zeros || ones) std::abort();
  }
  try {
    (void)j8::json::from_json<j8::daemon::machine::WakeBody>(text);
  } catch (const std::exception&) {
  }
  try {
    (void)j8::json::from_json<j8::daemon::machine::AwakePutBody>(text);
  } catch (const std::exception&) {
  }
  try {
    (void)j8::json::from_json<j8::daemon::machine::AwakeConfigFile>(text);
  } catch (const std::exception&) {
  }
  return 0;
}

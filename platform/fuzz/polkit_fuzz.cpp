// What the polkit check reads from outside: /proc/<pid>/stat, whose command
// name the process chooses, and pkcheck's standard error.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "platform/polkit.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace j8::platform;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  proc_stat_start_time(in);
  for (int code : {1, 2, 127}) {
    PresenceOutcome o = pkcheck_outcome(j8::process::ExitStatus{code, std::nullopt}, in);
    if (auto* u = std::get_if<PresenceUnavailable>(&o)) {
      // The detail goes into one sentence: no line breaks or control bytes.
      for (char c : u->detail) {
        if (static_cast<unsigned char>(c) < 0x20) __builtin_trap();
      }
    }
  }
  return 0;
}

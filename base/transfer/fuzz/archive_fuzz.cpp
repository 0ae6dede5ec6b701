// The bundle reader on arbitrary bytes: every member's header is read and
// its name put through the unpacking's own checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/transfer/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    j8::transfer::scan_bundle(bytes, [](const j8::transfer::TarMember& m) {
      if (auto rel = j8::transfer::safe_relative_path(m.name)) (void)j8::transfer::check_bundle_name(*rel);
    });
  } catch (const std::system_error&) {
  }
  return 0;
}

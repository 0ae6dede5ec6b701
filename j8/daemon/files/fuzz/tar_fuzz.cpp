// The bundle reader on arbitrary bytes: every member's header is read and
// its name put through the unpacking's own checks.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "j8/daemon/files/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  try {
    j8::daemon::files::scan_bundle(bytes, [](const j8::daemon::files::TarMember& m) {
      if (auto rel = j8::daemon::files::safe_relative_path(m.name)) (void)j8::daemon::files::check_bundle_name(*rel);
    });
  } catch (const std::system_error&) {
  }
  return 0;
}

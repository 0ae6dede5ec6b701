// The command line's bundle reader on arbitrary bytes: every member header is
// read and its name put through the unpacking's own checks.
#include <cstddef>
#include <cstdint>
#include <span>

#include "j8/copy/archive.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  try {
    for (const auto& name : j8::copy::bundle_member_names(std::span<const std::uint8_t>(data, size)))
      if (auto rel = j8::copy::safe_relative_path(name)) (void)j8::copy::check_bundle_name(*rel);
  } catch (const j8::copy::ArchiveError&) {
  }
  return 0;
}

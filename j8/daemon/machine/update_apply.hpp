// Staging and applying an update: the build downloaded (streamed, capped,
// hashed as it arrives) into the data directory's `update/<version>`, then
// checked again and renamed over the running program, the previous build
// kept beside it as `.<name>.prev`.
#pragma once

#include <filesystem>

#include "base/device_records/update.hpp"

namespace j8::daemon::machine {

std::filesystem::path staged_binary_path(const std::filesystem::path& data_dir, const std::string& version);
// Lower-case hex; throws "opening {path}".
std::string sha256_file_hex(const std::filesystem::path& p);
std::filesystem::path previous_build_path(const std::filesystem::path& running);

// Blocking. The staged program's path; throws j8::Error.
std::filesystem::path download_release_asset(const std::filesystem::path& data_dir, const device_records::Manifest& m);
// Blocking. Throws j8::Error; before the final rename nothing of the
// running program is changed.
void apply_staged_update(const device_records::Manifest& m, const std::filesystem::path& staged,
                         const std::filesystem::path& running);

}  // namespace j8::daemon::machine

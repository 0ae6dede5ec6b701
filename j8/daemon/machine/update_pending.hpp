// The guard of a freshly installed build: update-pending.json counts the
// daemon's starts of it until one lasts 60 s, and a build that keeps dying
// is recorded as failed so that the daemon does not install it again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/device_records/update.hpp"

namespace j8::daemon::machine {

inline constexpr std::string_view kPendingFileName = "update-pending.json";

// Called once at daemon start. Counts this start of `running_version`; at
// the fourth the marker goes, the version is kept as update-state.json's
// failed_version, and the marker as it was is returned. Never throws.
std::optional<device_records::Pending> check_pending_update(const std::filesystem::path& data_dir,
                                                            std::string_view running_version);
// Puts the build kept before the last update (`.<name>.prev`) back at
// `running`; none when it did, else why not (the file is then left as is).
std::optional<std::string> restore_previous_build(const std::filesystem::path& running);
// Keeps `version` as update-state.json's failed_version; never throws.
void record_failed_version(const std::filesystem::path& data_dir, const std::string& version);
// The running program, made canonical where it can be.
std::filesystem::path running_program();
// The first folder above `p` whose name ends in ".app": a program inside an
// app bundle is updated with its app, never replaced on its own.
std::optional<std::filesystem::path> enclosing_app_bundle(const std::filesystem::path& p);

}  // namespace j8::daemon::machine

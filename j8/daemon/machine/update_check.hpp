// The release check shared by the daemon's update service and `j8 update`:
// the manifest and its signature fetched with a cap on each body, verified
// against the release key, and the outcome kept in update-state.json
// (refusals as the last refusal; transport failures are not kept).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/device_records/update.hpp"

namespace j8::daemon::machine {

inline constexpr std::string_view kOwnVersion = "0.1.10-beta";
inline constexpr std::string_view kBuildTarget = "x86_64-unknown-linux-gnu";

// A refusal: a security decision, recorded before it is thrown.
class UpdateRefusal : public j8::Error {
 public:
  using j8::Error::Error;
};

// The release key of this build (base64), or nothing when it has none.
std::optional<std::string> release_public_key();
// For `--version`: what a build that takes a test release key checks updates
// with; nothing for a build with only its built-in key.
std::optional<std::string> release_key_note();
// Why this build never updates itself (it has no release key), or none.
std::optional<std::string> updates_off_reason();
// config.json's auto_update in `data_dir`: on when missing or unreadable.
bool auto_update_on(const std::filesystem::path& data_dir);
// The manifest address: J8_UPDATE_MANIFEST_URL, else the built-in one.
std::string manifest_address();

// GET `url`, at most `limit` bytes, read as it streams in and given up past
// the cap; none for 404. Blocking. Throws j8::Error.
std::optional<std::string> fetch_limited(const std::string& url, std::size_t limit);

struct UpdateCheck {
  std::string current, latest;
  std::optional<std::string> notes_url;
  bool available = false;
};
UpdateCheck newer_release_for_this_target(std::string_view current, const device_records::Manifest& m);

// Blocking. Throws UpdateRefusal (recorded) or j8::Error (not recorded).
device_records::Manifest check_release(const std::filesystem::path& data_dir);

}  // namespace j8::daemon::machine

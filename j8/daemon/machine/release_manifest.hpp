// Signed release manifests: the reading and checking rules every client
// applies before it trusts one, the signed-message labels, and the order of
// versions. Pure functions; the caller fetches the bytes and keeps the state.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/device_records/update.hpp"

namespace j8::daemon::machine {

using device_records::Manifest;
using device_records::Seen;

inline constexpr std::string_view kManifestLabel = "j8-update-manifest-v2\n";
inline constexpr std::string_view kIndexLabel = "j8-release-index-v2\n";
inline constexpr std::size_t kManifestMax = 262'144;
inline constexpr std::size_t kSignatureMax = 4'096;

using UtcClock = std::chrono::system_clock;

// Throws j8::Error with the refusal's text (and cause).
Manifest parse_manifest(std::string_view bytes);
void check_channel_and_clock(const Manifest& m, std::string_view expected, UtcClock::time_point now);
Manifest verify_release_manifest(std::string_view bytes, std::string_view signature, std::string_view key,
                                 std::string_view channel, UtcClock::time_point now, const std::optional<Seen>& stored);
// "stable" or "beta" from the address's path; throws otherwise.
std::string release_channel_of(std::string_view address);

bool is_semantic_version(std::string_view v);
// True when both parse and b ranks above a.
bool is_newer_version(std::string_view a, std::string_view b);

}  // namespace j8::daemon::machine

// Self-update documents: the release manifest (read only after its signature
// verified), the update state (update-state.json) and the update guard
// (update-pending.json). Texts are taken as they stand; the update code
// checks channels, times, addresses and digests afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/records/state_files.hpp"

namespace j8::device_records {

using records::Note;
using records::Seen;

struct Asset {
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;
  bool operator==(const Asset&) const = default;
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes_url;
  std::optional<std::string> published;
  std::optional<std::string> expires;
  std::optional<std::string> channel;
  std::map<std::string, Asset> assets;  // by build target name
  bool operator==(const Manifest&) const = default;
};

struct UpdateStateFile {
  std::map<std::string, Seen> channels;
  std::optional<Note> last_refusal;
  std::optional<std::string> failed_version;
  bool operator==(const UpdateStateFile&) const = default;
};

struct Pending {
  std::string version;
  std::uint32_t attempts = 0;
  bool operator==(const Pending&) const = default;
};

// Whole texts; throw json::ReadError.
Manifest read_manifest(std::string_view text);
UpdateStateFile read_update_state(std::string_view text);
Pending read_pending(std::string_view text);

std::string update_state_json(const UpdateStateFile& s);
// Compact: the marker is one short line.
std::string pending_json(const Pending& p);

}  // namespace j8::device_records

template <>
struct j8::json::Record<j8::device_records::Asset> {
  using T = j8::device_records::Asset;
  static constexpr std::string_view name = "Asset";
  static constexpr auto members =
      std::make_tuple(field("url", &T::url), field("sha256", &T::sha256), field("size", &T::size, defaulted));
};

// The array form holds all six values; the middle four may be null.
template <>
struct j8::json::Record<j8::device_records::Manifest> {
  using T = j8::device_records::Manifest;
  static constexpr std::string_view name = "Manifest";
  static constexpr auto members = std::make_tuple(
      field("version", &T::version), field("notes_url", &T::notes_url), field("published", &T::published),
      field("expires", &T::expires), field("channel", &T::channel), field("assets", &T::assets));
};

template <>
struct j8::json::Record<j8::device_records::UpdateStateFile> {
  using T = j8::device_records::UpdateStateFile;
  static constexpr std::string_view name = "UpdateStateFile";
  static constexpr auto members =
      std::make_tuple(field("channels", &T::channels, defaulted), field("last_refusal", &T::last_refusal, defaulted),
                      field("failed_version", &T::failed_version, defaulted));
};

template <>
struct j8::json::Record<j8::device_records::Pending> {
  using T = j8::device_records::Pending;
  static constexpr std::string_view name = "Pending";
  static constexpr auto members = std::make_tuple(field("version", &T::version), field("attempts", &T::attempts));
};

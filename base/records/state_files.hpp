// The update state's notes (update-state.json, indented), and the member
// names of parameter records declared by their owners. The account client's
// state and stored invites are declared with their owner (base/device_records,
// on Pins from roster_pins.hpp). Member names match exactly; other names are
// skipped with their values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace j8::records {

struct Seen {
  std::string version;
  std::string published;
  bool operator==(const Seen&) const = default;
};

struct Note {
  std::string at;
  std::string message;
  bool operator==(const Note&) const = default;
};

// Member names of parameter records declared by their owners, for matching
// names read from JSON; see also member_index (member_match.hpp).
inline constexpr std::array<std::string_view, 10> kConnectConfigMembers = {
    "enabled", "relay", "local_port", "mode", "home_port", "direct_port", "join_port", "mdns", "roster_max_age_s",
    "direct_interfaces"};
inline constexpr std::array<std::string_view, 14> kInputParamsMembers = {
    "device", "action", "x", "y", "to_x", "to_y", "dx", "dy", "text", "keys", "element", "window", "background",
    "agent"};
inline constexpr std::array<std::string_view, 7> kTransferParamsMembers = {
    "src_device", "src_path", "dst_device", "dst_path", "mode", "streams", "j8_path"};

// Position of `name` among `names` (exact, case-sensitive), or none.
std::optional<std::size_t> match_member_name(std::span<const std::string_view> names, std::string_view name);

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::Seen> {
  using T = j8::records::Seen;
  static constexpr std::string_view name = "Seen";
  static constexpr auto members = std::make_tuple(field("version", &T::version), field("published", &T::published));
};

template <>
struct j8::json::Record<j8::records::Note> {
  using T = j8::records::Note;
  static constexpr std::string_view name = "Note";
  static constexpr auto members = std::make_tuple(field("at", &T::at), field("message", &T::message));
};

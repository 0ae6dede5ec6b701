// Records of state files written with the indented writer: the account
// client's state (z8uze-state.json: holds secrets, so its owner writes it
// with the owner-only atomic write), stored invites (account-invites.json)
// and the update state's notes (update-state.json). Member names match
// exactly; other names are skipped with their values.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/record.hpp"
#include "base/records/roster_pins.hpp"

namespace j8::records {

struct Session {
  std::string account_id;
  std::string access_token;
  std::int64_t access_exp = 0;
  std::string refresh_token;
  std::int64_t refresh_exp = 0;
  std::string device_status;
  std::optional<std::string> root;
  bool operator==(const Session&) const = default;
};

struct VaultRef {
  std::string kind;
  std::string id;
  std::optional<std::string> blob;  // left out when absent
  bool operator==(const VaultRef&) const = default;
};

struct State {
  std::string server;
  std::string name;
  std::string ed_secret;
  std::string x_secret;
  std::uint32_t x_seq = 0;
  std::optional<Session> session;
  std::optional<std::string> root;
  Pins pins;  // empty when the file has none
  std::optional<std::string> pairing;
  std::optional<std::string> auth_kind;       // left out when absent
  std::optional<VaultRef> vault;              // left out when absent
  std::optional<std::string> owner_approver;  // left out when absent
  bool operator==(const State&) const = default;
};

struct StoredInvite {
  std::string id;
  std::string token_hash;
  std::string secret;
  std::string join_code;
  std::int64_t expires_at = 0;
  std::optional<std::string> hint;
  bool operator==(const StoredInvite&) const = default;
};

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
struct j8::json::Record<j8::records::Session> {
  using T = j8::records::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto members = std::make_tuple(
      field("account_id", &T::account_id), field("access_token", &T::access_token),
      field("access_exp", &T::access_exp), field("refresh_token", &T::refresh_token),
      field("refresh_exp", &T::refresh_exp), field("device_status", &T::device_status), field("root", &T::root));
};

template <>
struct j8::json::Record<j8::records::VaultRef> {
  using T = j8::records::VaultRef;
  static constexpr std::string_view name = "VaultRef";
  static constexpr auto members =
      std::make_tuple(field("kind", &T::kind), field("id", &T::id), field("blob", &T::blob, skip_none));
};

template <>
struct j8::json::Record<j8::records::State> {
  using T = j8::records::State;
  static constexpr std::string_view name = "State";
  static constexpr auto members = std::make_tuple(
      field("server", &T::server), field("name", &T::name), field("ed_secret", &T::ed_secret),
      field("x_secret", &T::x_secret), field("x_seq", &T::x_seq), field("session", &T::session),
      field("root", &T::root), field("pins", &T::pins, defaulted_in_object), field("pairing", &T::pairing),
      field("auth_kind", &T::auth_kind, defaulted, skip_none), field("vault", &T::vault, defaulted, skip_none),
      field("owner_approver", &T::owner_approver, defaulted, skip_none));
};

template <>
struct j8::json::Record<j8::records::StoredInvite> {
  using T = j8::records::StoredInvite;
  static constexpr std::string_view name = "StoredInvite";
  static constexpr auto members =
      std::make_tuple(field("id", &T::id), field("token_hash", &T::token_hash), field("secret", &T::secret),
                      field("join_code", &T::join_code), field("expires_at", &T::expires_at), field("hint", &T::hint));
};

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

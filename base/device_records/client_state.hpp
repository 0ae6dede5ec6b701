// This computer's membership of a J8 account: the account client's state
// (z8uze-state.json) and the invites it has issued (account-invites.json).
// Both files hold bearer secrets and keys, so they are only ever written
// owner-only through the atomic state-file write.
//
// Readers take the whole file text: object or array form at every level,
// unknown members skipped, a member given twice refused, every member after
// the required ones defaulted (older files still load).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/records/roster_pins.hpp"

namespace j8::device_records {

using records::Pins;

struct Session {
  std::string account_id;
  std::string access_token;  // secret
  std::int64_t access_exp = 0;
  std::string refresh_token;  // secret
  std::int64_t refresh_exp = 0;
  std::string device_status;
  std::optional<std::string> root;
  bool operator==(const Session&) const = default;
};

struct VaultRef {
  std::string kind;
  std::string id;
  std::optional<std::string> blob;
  bool operator==(const VaultRef&) const = default;
};

struct State {
  std::string server;
  std::string name;
  std::string ed_secret;  // kept as text; decoded by the account client
  std::string x_secret;
  std::uint32_t x_seq = 0;
  std::optional<Session> session;
  std::optional<std::string> root;
  Pins pins;  // null is refused; absent is empty
  std::optional<std::string> pairing;
  std::optional<std::string> auth_kind;
  std::optional<VaultRef> vault;
  std::optional<std::string> owner_approver;
  bool operator==(const State&) const = default;
};

struct StoredInvite {
  std::string id;
  std::string token_hash;
  std::string secret;  // secret
  std::string join_code;
  std::int64_t expires_at = 0;
  std::optional<std::string> hint;
  bool operator==(const StoredInvite&) const = default;
};

struct InvitesFile {
  std::vector<StoredInvite> invites;
  bool operator==(const InvitesFile&) const = default;
};

// Throw json::ReadError.
State read_state(std::string_view text);
InvitesFile read_invites(std::string_view text);

// Indented by two spaces; `auth_kind`, `vault`, `owner_approver` and a vault's
// `blob` are left out when absent.
std::string state_json(const State& s);
std::string invites_json(const InvitesFile& f);

// Owner-only atomic writes (j8::fs::write_state_file); throw j8::Error.
void save_state(const std::filesystem::path& path, const State& s);
void save_invites(const std::filesystem::path& path, const InvitesFile& f);

}  // namespace j8::device_records

template <>
struct j8::json::Record<j8::device_records::Session> {
  using T = j8::device_records::Session;
  static constexpr std::string_view name = "Session";
  static constexpr auto members = std::make_tuple(
      field("account_id", &T::account_id), field("access_token", &T::access_token),
      field("access_exp", &T::access_exp), field("refresh_token", &T::refresh_token),
      field("refresh_exp", &T::refresh_exp), field("device_status", &T::device_status),
      field("root", &T::root, defaulted));
};

template <>
struct j8::json::Record<j8::device_records::VaultRef> {
  using T = j8::device_records::VaultRef;
  static constexpr std::string_view name = "VaultRef";
  static constexpr auto members =
      std::make_tuple(field("kind", &T::kind), field("id", &T::id), field("blob", &T::blob, defaulted, skip_none));
};

template <>
struct j8::json::Record<j8::device_records::State> {
  using T = j8::device_records::State;
  static constexpr std::string_view name = "State";
  static constexpr auto members = std::make_tuple(
      field("server", &T::server), field("name", &T::name), field("ed_secret", &T::ed_secret),
      field("x_secret", &T::x_secret), field("x_seq", &T::x_seq), field("session", &T::session, defaulted),
      field("root", &T::root, defaulted), field("pins", &T::pins, defaulted),
      field("pairing", &T::pairing, defaulted), field("auth_kind", &T::auth_kind, defaulted, skip_none),
      field("vault", &T::vault, defaulted, skip_none),
      field("owner_approver", &T::owner_approver, defaulted, skip_none));
};

template <>
struct j8::json::Record<j8::device_records::StoredInvite> {
  using T = j8::device_records::StoredInvite;
  static constexpr std::string_view name = "StoredInvite";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("token_hash", &T::token_hash), field("secret", &T::secret),
      field("join_code", &T::join_code), field("expires_at", &T::expires_at), field("hint", &T::hint, defaulted));
};

template <>
struct j8::json::Record<j8::device_records::InvitesFile> {
  using T = j8::device_records::InvitesFile;
  static constexpr std::string_view name = "InvitesFile";
  static constexpr auto members = std::make_tuple(field("invites", &T::invites, defaulted));
};

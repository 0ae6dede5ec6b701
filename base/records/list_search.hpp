// Searches over lists of shared records. Each walks its list from the first
// element and returns the first match (or none); none of them changes the
// list, and none fails: an element that does not fit the rule is no match.
// Lists of records are read with json::from_value<std::vector<T>>, which
// fails as a whole with the first bad element's error.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/records/checks.hpp"

namespace j8::records {

// The first device with this id whose status is neither "revoked" nor
// "rejected". D has string members `id` and `status`.
template <class D>
const D* find_device_by_id(std::span<const D> devices, std::string_view id) {
  for (const auto& d : devices) {
    if (d.id == id && d.status != "revoked" && d.status != "rejected") return &d;
  }
  return nullptr;
}

// True when some element of the coordination service's device array is an
// object with the string "id" equal to `id` and the string "status" "approved".
bool roster_lists_device_approved(const boost::json::value& devices, std::string_view id);

using PairingSecret = std::array<std::uint8_t, 16>;
using JoinCodeReader = std::function<std::optional<PairingSecret>(std::string_view join_code)>;

// The first stored invite whose `join_code` yields a pairing secret (codes
// beginning "j8j3." through read_v3, others through read_v2; a code that
// reads to none or throws is skipped) under which `verify` accepts the
// waiting computer's confirmation.
template <class Invite>
const Invite* match_invite_confirmation(std::span<const Invite> invites, const JoinCodeReader& read_v2,
                                        const JoinCodeReader& read_v3,
                                        const std::function<bool(const PairingSecret&)>& verify) {
  for (const auto& invite : invites) {
    std::optional<PairingSecret> secret;
    try {
      secret = std::string_view(invite.join_code).starts_with("j8j3.") ? read_v3(invite.join_code)
                                                                       : read_v2(invite.join_code);
    } catch (const std::exception&) {
      continue;
    }
    if (secret && verify(*secret)) return &invite;
  }
  return nullptr;
}

// Joined computers keyed by name (a map or a list of name/entry pairs).
template <class Range>
auto find_joined_by_name(const Range& joined, std::string_view name) -> decltype(&*std::begin(joined)) {
  for (const auto& e : joined) {
    if (e.first == name) return &e;
  }
  return nullptr;
}
// `fingerprint_of` gives an entry's key fingerprint (16 hexadecimal digits).
template <class Range, class FingerprintOf>
auto find_joined_by_fingerprint(const Range& joined, std::string_view fingerprint, FingerprintOf&& fingerprint_of)
    -> decltype(&*std::begin(joined)) {
  for (const auto& e : joined) {
    if (fingerprint_of(e.second) == fingerprint) return &e;
  }
  return nullptr;
}
// True when an entry of another name (compared after `normalize`, the
// caller-name normalisation) holds this approver fingerprint. The entry type
// has a string member `approver_fingerprint`.
template <class Range, class Normalize>
bool joined_fingerprint_taken(const Range& joined, std::string_view fingerprint, std::string_view name,
                              Normalize&& normalize) {
  const auto own = normalize(name);
  for (const auto& [entry_name, entry] : joined) {
    if (normalize(entry_name) != own && entry.approver_fingerprint == fingerprint) return true;
  }
  return false;
}

const StreamClient* find_paired_client(std::span<const StreamClient> clients, std::string_view uuid);
// The first client whose cleaned name (sanitize_label) ends with `tag`.
const StreamClient* find_paired_client_by_tag(std::span<const StreamClient> clients, std::string_view tag);
// "(" + the 8 hexadecimal digits after "connect:" + ")", or none when the
// caller label does not carry them.
std::optional<std::string> device_tag(std::string_view connect_caller_label);

// The first path that names an existing regular file, links followed; paths
// that cannot be examined are passed over.
std::optional<std::filesystem::path> first_existing_file(std::span<const std::filesystem::path> candidates);
std::optional<std::filesystem::path> first_existing_file_in(std::span<const std::filesystem::path> folders,
                                                            std::string_view file_name);

bool args_have_app_server(std::span<const std::string> args);

template <class V>
const std::pair<std::string, V>* find_entry_by_name(std::span<const std::pair<std::string, V>> entries,
                                                     std::string_view name) {
  for (const auto& e : entries) {
    if (e.first == name) return &e;
  }
  return nullptr;
}

// One entry of a file's access list.
struct AclEntry {
  std::string sid;
  std::uint32_t mask = 0;
};
// Generic all, generic write, write owner, write DAC, delete, write
// attributes, delete child, write extended attributes, append data, write data.
inline constexpr std::uint32_t kForeignWriteMask = 0x500D0156;
inline constexpr std::string_view kLocalSystemSid = "S-1-5-18";
inline constexpr std::string_view kAdministratorsSid = "S-1-5-32-544";
// The first entry granting a write right to anyone but the current user,
// LocalSystem or Administrators (each of the last two is skipped only when
// its SID could be built: pass none otherwise).
const AclEntry* first_foreign_write_entry(std::span<const AclEntry> entries, std::string_view current_user_sid,
                                          std::optional<std::string_view> system_sid = kLocalSystemSid,
                                          std::optional<std::string_view> admins_sid = kAdministratorsSid);

// ---- collecting operations ----

// Entries keyed by their `name`; a later entry of a name replaces an earlier one.
template <class E>
std::map<std::string, E> clone_caller_overrides(std::span<const E> entries) {
  std::map<std::string, E> out;
  for (const auto& e : entries) out.insert_or_assign(std::string(e.name), e);
  return out;
}
template <class E>
std::set<std::string> collect_policy_names(std::span<const E> entries) {
  std::set<std::string> out;
  for (const auto& e : entries) out.insert(std::string(e.name));
  return out;
}
// First the entries whose `size` is at least `threshold`, then the others;
// both keep the input order.
template <class E>
std::pair<std::vector<E>, std::vector<E>> split_by_size(std::span<const E> entries, std::uint64_t threshold) {
  std::pair<std::vector<E>, std::vector<E>> out;
  for (const auto& e : entries) (e.size >= threshold ? out.first : out.second).push_back(e);
  return out;
}

template <class Addr>
struct NamedAddress {
  std::string name;
  Addr addr;
  std::uint16_t port = 0;
};
template <class Addr>
std::vector<NamedAddress<Addr>> addresses_with_name(std::string_view name,
                                                    std::span<const std::pair<Addr, std::uint16_t>> addrs) {
  std::vector<NamedAddress<Addr>> out;
  out.reserve(addrs.size());
  for (const auto& [a, p] : addrs) out.push_back({std::string(name), a, p});
  return out;
}

}  // namespace j8::records

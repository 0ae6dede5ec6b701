// The small records one machine keeps about itself and the computers it has
// met: peers.json (device name -> Peer), the `joined` member of joined.json
// (computer name -> Joined) and config.json (MachineConfig). Texts are taken
// as they stand; no address or time is checked here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"
#include "base/records/request_records.hpp"

namespace j8::device_records {

struct LanEntry {
  std::string ip;
  std::optional<std::string> mac;  // "AA:BB:CC:DD:EE:FF"
  std::string iface;
  std::optional<std::uint8_t> prefix;
  bool operator==(const LanEntry&) const = default;
};

struct Peer {
  std::string os;
  std::string tailnet_ip;
  std::vector<LanEntry> lan;
  std::string updated_at;  // RFC 3339 UTC, whole seconds, "Z"
  bool operator==(const Peer&) const = default;
};

using PeerMap = std::map<std::string, Peer>;  // byte order of the names

using JoinTrust = records::TrustLevel;

struct Joined {
  std::string stable_id;
  std::string approver_fingerprint;
  JoinTrust trust = JoinTrust::ask;
  bool operator==(const Joined&) const = default;
};

using JoinedMap = std::map<std::string, Joined>;

struct MachineConfig {
  bool auto_update = true;
  std::optional<std::string> cursor_color;
  bool connect_only = false;
  bool operator==(const MachineConfig&) const = default;
};

inline constexpr std::size_t kMaxPeerLanEntries = 16;
inline constexpr std::size_t kMaxPeers = 256;

// Throw json::ReadError; a name given twice keeps its later entry.
PeerMap read_peers(std::string_view text);
MachineConfig read_machine_config(std::string_view text);

// A file that is missing (none) or does not read gives the empty map or the
// default settings.
PeerMap peers_or_empty(const std::optional<std::string>& text);
MachineConfig machine_config_or_default(const std::optional<std::string>& text);

// Indented by two spaces.
std::string peers_json(const PeerMap& peers);
std::string machine_config_json(const MachineConfig& c);
// Compact: the form the joined file's integrity tag covers.
std::string joined_json(const JoinedMap& joined);

// A LAN address of a device as the device reported it; nothing without a
// text `ip`. A `prefix` counts only as a JSON integer of 0 or more, and is
// held to 32; `mac` and `iface` only as texts.
std::optional<LanEntry> lan_entry_from_json(const boost::json::value& v);

// The Peer to remember from a device's GET /v1/info reply: `os` and
// `tailnet_ip` as texts (empty when absent or not text); of `lan`, the first
// kMaxPeerLanEntries elements count, readable or not, and each that reads
// (lan_entry_from_json) becomes an entry. None when `lan` is not an array.
std::optional<Peer> peer_from_info(const boost::json::value& reply, std::string updated_at);

// Puts `peer` under `name`; false when nothing changed (same os, tailnet_ip
// and lan; `updated_at` does not count) or when a new name would pass
// kMaxPeers. The caller writes the file only on true.
bool put_peer(PeerMap& peers, const std::string& name, Peer peer);

}  // namespace j8::device_records

// `mac` must be present in the array form (null allowed); `prefix` may end it.
template <>
struct j8::json::Record<j8::device_records::LanEntry> {
  using T = j8::device_records::LanEntry;
  static constexpr std::string_view name = "LanEntry";
  static constexpr auto members = std::make_tuple(field("ip", &T::ip), field("mac", &T::mac),
                                                  field("iface", &T::iface), field("prefix", &T::prefix, defaulted));
};

template <>
struct j8::json::Record<j8::device_records::Peer> {
  using T = j8::device_records::Peer;
  static constexpr std::string_view name = "Peer";
  static constexpr auto members = std::make_tuple(field("os", &T::os), field("tailnet_ip", &T::tailnet_ip),
                                                  field("lan", &T::lan), field("updated_at", &T::updated_at));
};

template <>
struct j8::json::Record<j8::device_records::Joined> {
  using T = j8::device_records::Joined;
  static constexpr std::string_view name = "Joined";
  static constexpr auto members =
      std::make_tuple(field("stable_id", &T::stable_id), field("approver_fingerprint", &T::approver_fingerprint),
                      field("trust", &T::trust));
};

template <>
struct j8::json::Record<j8::device_records::MachineConfig> {
  using T = j8::device_records::MachineConfig;
  static constexpr std::string_view name = "MachineConfig";
  static constexpr auto members =
      std::make_tuple(field("auto_update", &T::auto_update, defaulted),
                      field("cursor_color", &T::cursor_color, defaulted, skip_none),
                      field("connect_only", &T::connect_only, defaulted, skip_false));
};

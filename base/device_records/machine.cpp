/*
 * Reads and writes the machine's own small records and maintains the map of known peers. A
 * device's info reply passes through peer_from_info, which filters its LAN list with
 * lan_entry_from_json, and the result goes to put_peer, which reports whether the map changed.
 * Stored text that does not parse is treated like a missing file, whereas malformed replies yield
 * nothing.
 */
#include "base/device_records/machine.hpp"

#include <algorithm>

namespace j8::device_records {

PeerMap read_peers(std::string_view text) { return json::from_json<PeerMap>(text); }

MachineConfig read_machine_config(std::string_view text) { return json::from_json<MachineConfig>(text); }

PeerMap peers_or_empty(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    return read_peers(*text);
  } catch (const json::ReadError&) {
    // The partial result is dropped whole: one unreadable peer empties the entire map.
    return {};
  }
}

MachineConfig machine_config_or_default(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    return read_machine_config(*text);
  } catch (const json::ReadError&) {
    return {};
  }
}

std::string peers_json(const PeerMap& peers) { return json::to_json_pretty(peers); }

std::string machine_config_json(const MachineConfig& c) { return json::to_json_pretty(c); }

std::string joined_json(const JoinedMap& joined) { return json::to_json(joined); }

namespace {

std::string text_member(const boost::json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return {};
  return std::string(v->get_string());
}

}  // namespace

std::optional<LanEntry> lan_entry_from_json(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (o == nullptr) return std::nullopt;
  const auto* ip = o->if_contains("ip");
  if (ip == nullptr || !ip->is_string()) return std::nullopt;
  LanEntry e;
  e.ip = std::string(ip->get_string());
  if (const auto* mac = o->if_contains("mac"); mac && mac->is_string()) e.mac = std::string(mac->get_string());
  e.iface = text_member(*o, "iface");
  if (const auto* p = o->if_contains("prefix")) {
    // Only a JSON integer of 0 or more; a fraction or exponent is a double.
    if (p->is_uint64()) {
      // Clamping comes before the narrowing cast; otherwise 300 would wrap to 44 instead of
      // becoming 32.
      e.prefix = static_cast<std::uint8_t>(std::min<std::uint64_t>(p->get_uint64(), 32));
    } else if (p->is_int64() && p->get_int64() >= 0) {
      // Boost.JSON parses integers that fit into int64, so an ordinary prefix such as 24 arrives
      // here.
      e.prefix = static_cast<std::uint8_t>(std::min<std::int64_t>(p->get_int64(), 32));
    }
  }
  return e;
}

std::optional<Peer> peer_from_info(const boost::json::value& reply, std::string updated_at) {
  const auto* o = reply.if_object();
  if (o == nullptr) return std::nullopt;
  const auto* lan = o->if_contains("lan");
  if (lan == nullptr || !lan->is_array()) return std::nullopt;
  Peer peer;
  peer.os = text_member(*o, "os");
  peer.tailnet_ip = text_member(*o, "tailnet_ip");
  std::size_t seen = 0;
  for (const auto& e : lan->get_array()) {
    // Counts elements before they are decoded, so unreadable ones use up the limit too and the
    // 17th ends the loop.
    if (seen++ == kMaxPeerLanEntries) break;
    if (auto entry = lan_entry_from_json(e)) peer.lan.push_back(std::move(*entry));
  }
  peer.updated_at = std::move(updated_at);
  return peer;
}

bool put_peer(PeerMap& peers, const std::string& name, Peer peer) {
  auto it = peers.find(name);
  if (it == peers.end()) {
    // The cap stops new names only; a known peer can still be updated when the map is full.
    if (peers.size() >= kMaxPeers) return false;
    peers.emplace(name, std::move(peer));
    return true;
  }
  const Peer& old = it->second;
  // Returning here also keeps the old updated_at, so that time marks the last stored change, not
  // the last contact.
  if (old.os == peer.os && old.tailnet_ip == peer.tailnet_ip && old.lan == peer.lan) return false;
  it->second = std::move(peer);
  return true;
}

}  // namespace j8::device_records

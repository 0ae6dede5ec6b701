#include "base/device_records/machine.hpp"

namespace j8::device_records {

PeerMap read_peers(std::string_view text) { return json::from_json<PeerMap>(text); }

JoinedMap read_joined(const boost::json::value& v) { return json::from_value<JoinedMap>(v); }

MachineConfig read_machine_config(std::string_view text) { return json::from_json<MachineConfig>(text); }

PeerMap peers_or_empty(const std::optional<std::string>& text) {
  if (!text) return {};
  try {
    return read_peers(*text);
  } catch (const json::ReadError&) {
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

std::optional<Peer> peer_from_info(const boost::json::value& reply, std::string updated_at) {
  const auto* o = reply.if_object();
  if (o == nullptr) return std::nullopt;
  const auto* lan = o->if_contains("lan");
  if (lan == nullptr || !lan->is_array()) return std::nullopt;
  Peer peer;
  peer.os = text_member(*o, "os");
  peer.tailnet_ip = text_member(*o, "tailnet_ip");
  for (const auto& e : lan->get_array()) {
    if (peer.lan.size() == kMaxPeerLanEntries) break;
    try {
      peer.lan.push_back(json::from_value<LanEntry>(e));
    } catch (const json::ReadError&) {
      // an entry this version cannot read is left out, the rest still count
    }
  }
  peer.updated_at = std::move(updated_at);
  return peer;
}

bool put_peer(PeerMap& peers, const std::string& name, Peer peer) {
  auto it = peers.find(name);
  if (it == peers.end()) {
    if (peers.size() >= kMaxPeers) return false;
    peers.emplace(name, std::move(peer));
    return true;
  }
  const Peer& old = it->second;
  if (old.os == peer.os && old.tailnet_ip == peer.tailnet_ip && old.lan == peer.lan) return false;
  it->second = std::move(peer);
  return true;
}

}  // namespace j8::device_records

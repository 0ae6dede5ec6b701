/*
 * Reads Tailscale's status and whois JSON through the member tables, then answers questions about
 * nodes and owners from the stored members alone, with fallbacks where those are empty.
 */
#include "base/device_records/tailnet_status.hpp"

#include <arpa/inet.h>

namespace j8::device_records {

UserProfile UserProfile::from_json(std::string_view text) { return json::from_json<UserProfile>(text); }
UserProfile UserProfile::from_value(const boost::json::value& v) { return json::from_value<UserProfile>(v); }

PeerStatus PeerStatus::from_json(std::string_view text) { return json::from_json<PeerStatus>(text); }

std::string PeerStatus::short_name() const {
  std::string_view name = DNSName;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // Without a dot, find gives npos and substr takes the whole name. "pc.example." yields "pc";
  // "..." or ".example" yields an empty label, so HostName is used.
  std::string_view label = name.substr(0, name.find('.'));
  return label.empty() ? HostName : std::string(label);
}

std::optional<std::string> PeerStatus::ipv4() const {
  for (const auto& ip : TailscaleIPs) {
    in_addr addr{};
    // inet_pton returns 1 only for valid dotted IPv4 text, so IPv6 entries are passed over.
    if (inet_pton(AF_INET, ip.c_str(), &addr) == 1) return ip;
  }
  return std::nullopt;
}

Status Status::from_json(std::string_view text) { return json::from_json<Status>(text); }

// The pointer leads into this Status's User map, so it must not outlive the Status or that entry.
const UserProfile* Status::owner(const PeerStatus& node) const {
  auto it = User.find(std::to_string(node.UserID));
  return it == User.end() ? nullptr : &it->second;
}

WhoisNode WhoisNode::from_json(std::string_view text) { return json::from_json<WhoisNode>(text); }
WhoisNode WhoisNode::from_value(const boost::json::value& v) { return json::from_value<WhoisNode>(v); }

Whois Whois::from_json(std::string_view text) { return json::from_json<Whois>(text); }
Whois Whois::from_value(const boost::json::value& v) { return json::from_value<Whois>(v); }

std::string Whois::node_name() const {
  if (!Node) return {};
  // ComputedName is returned as it stands; only Name loses trailing dots, and it keeps its domain
  // labels.
  if (!Node->ComputedName.empty()) return Node->ComputedName;
  std::string_view name = Node->Name;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  return std::string(name);
}

std::string Whois::login() const { return UserProfile ? UserProfile->LoginName : std::string(); }

std::string Whois::stable_id() const { return Node ? Node->StableID : std::string(); }

}  // namespace j8::device_records

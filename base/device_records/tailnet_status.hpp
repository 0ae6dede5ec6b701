// The model of `tailscale status --json` (Status) and
// `tailscale whois --json <address>` (Whois). Only read: every member has a
// default that it takes when absent or null, members not listed here are
// skipped, and a member given twice in one object fails a text read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "base/device_records/null_default.hpp"
#include "base/json/record.hpp"

namespace j8::device_records {

struct UserProfile {
  std::int64_t ID = 0;
  std::string LoginName;  // "tagged-devices" for nodes that tags own
  std::string DisplayName;
  bool operator==(const UserProfile&) const = default;

  static UserProfile from_json(std::string_view text);
  static UserProfile from_value(const boost::json::value& v);
};

struct PeerStatus {
  std::string HostName;
  std::string DNSName;
  std::string OS;
  std::vector<std::string> TailscaleIPs;
  std::int64_t UserID = 0;
  bool Online = false;
  std::string CurAddr;
  std::string Relay;
  std::string PeerRelay;
  std::vector<std::string> Tags;
  std::string KeyExpiry;  // RFC 3339; empty: the key does not expire
  std::string LastSeen;   // RFC 3339; "0001-..." or empty: never
  bool operator==(const PeerStatus&) const = default;

  static PeerStatus from_json(std::string_view text);

  // First label of DNSName after trailing dots are dropped; HostName when
  // that label is empty.
  std::string short_name() const;
  // The first address of TailscaleIPs that parses as IPv4.
  std::optional<std::string> ipv4() const;
};

struct Status {
  std::string BackendState;
  std::optional<PeerStatus> Self;  // none: Tailscale is not running
  std::map<std::string, PeerStatus> Peer;
  std::map<std::string, UserProfile> User;  // keyed by the user ID in decimal
  bool operator==(const Status&) const = default;

  static Status from_json(std::string_view text);

  // The profile of the node's owner, or null.
  const UserProfile* owner(const PeerStatus& node) const;
};

struct WhoisNode {
  std::string Name;
  std::string ComputedName;
  std::vector<std::string> Tags;
  std::string StableID;  // "local-loopback" for the daemon's own local callers
  bool operator==(const WhoisNode&) const = default;

  static WhoisNode from_json(std::string_view text);
  static WhoisNode from_value(const boost::json::value& v);
};

struct Whois {
  std::optional<WhoisNode> Node;
  std::optional<device_records::UserProfile> UserProfile;
  bool operator==(const Whois&) const = default;

  static Whois from_json(std::string_view text);
  static Whois from_value(const boost::json::value& v);

  // ComputedName, else Name without its trailing dots; empty without a Node.
  std::string node_name() const;
  // The profile's LoginName; empty without a profile.
  std::string login() const;
  // The node's StableID; empty without a Node.
  std::string stable_id() const;
};

}  // namespace j8::device_records

template <>
struct j8::json::Record<j8::device_records::UserProfile> {
  using T = j8::device_records::UserProfile;
  template <class M>
  using D = j8::device_records::NullAsDefault<M>;
  static constexpr std::string_view name = "UserProfile";
  static constexpr auto members =
      std::make_tuple(field("ID", &T::ID, with_codec<D<std::int64_t>>, defaulted),
                      field("LoginName", &T::LoginName, with_codec<D<std::string>>, defaulted),
                      field("DisplayName", &T::DisplayName, with_codec<D<std::string>>, defaulted));
};

template <>
struct j8::json::Record<j8::device_records::PeerStatus> {
  using T = j8::device_records::PeerStatus;
  template <class M>
  using D = j8::device_records::NullAsDefault<M>;
  using Texts = std::vector<std::string>;
  static constexpr std::string_view name = "PeerStatus";
  static constexpr auto members = std::make_tuple(
      field("HostName", &T::HostName, with_codec<D<std::string>>, defaulted),
      field("DNSName", &T::DNSName, with_codec<D<std::string>>, defaulted),
      field("OS", &T::OS, with_codec<D<std::string>>, defaulted),
      field("TailscaleIPs", &T::TailscaleIPs, with_codec<D<Texts>>, defaulted),
      field("UserID", &T::UserID, with_codec<D<std::int64_t>>, defaulted),
      field("Online", &T::Online, with_codec<D<bool>>, defaulted),
      field("CurAddr", &T::CurAddr, with_codec<D<std::string>>, defaulted),
      field("Relay", &T::Relay, with_codec<D<std::string>>, defaulted),
      field("PeerRelay", &T::PeerRelay, with_codec<D<std::string>>, defaulted),
      field("Tags", &T::Tags, with_codec<D<Texts>>, defaulted),
      field("KeyExpiry", &T::KeyExpiry, with_codec<D<std::string>>, defaulted),
      field("LastSeen", &T::LastSeen, with_codec<D<std::string>>, defaulted));
};

template <>
struct j8::json::Record<j8::device_records::Status> {
  using T = j8::device_records::Status;
  template <class M>
  using D = j8::device_records::NullAsDefault<M>;
  static constexpr std::string_view name = "Status";
  static constexpr auto members = std::make_tuple(
      field("BackendState", &T::BackendState, with_codec<D<std::string>>, defaulted),
      field("Self", &T::Self, defaulted),
      field("Peer", &T::Peer, with_codec<D<std::map<std::string, j8::device_records::PeerStatus>>>, defaulted),
      field("User", &T::User, with_codec<D<std::map<std::string, j8::device_records::UserProfile>>>, defaulted));
};

template <>
struct j8::json::Record<j8::device_records::WhoisNode> {
  using T = j8::device_records::WhoisNode;
  template <class M>
  using D = j8::device_records::NullAsDefault<M>;
  static constexpr std::string_view name = "WhoisNode";
  static constexpr auto members =
      std::make_tuple(field("Name", &T::Name, with_codec<D<std::string>>, defaulted),
                      field("ComputedName", &T::ComputedName, with_codec<D<std::string>>, defaulted),
                      field("Tags", &T::Tags, with_codec<D<std::vector<std::string>>>, defaulted),
                      field("StableID", &T::StableID, with_codec<D<std::string>>, defaulted));
};

template <>
struct j8::json::Record<j8::device_records::Whois> {
  using T = j8::device_records::Whois;
  static constexpr std::string_view name = "Whois";
  static constexpr auto members =
      std::make_tuple(field("Node", &T::Node, defaulted), field("UserProfile", &T::UserProfile, defaulted));
};

// The Tailscale program as the daemon uses it: found on PATH, run with a time
// limit, its JSON answers read into the few members the daemon needs.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "j8/daemon/core/ip.hpp"
#include "platform/tailscale.hpp"

namespace j8::daemon::core {

// The runner and its failure are the platform's one Tailscale module, shared
// with the command line; the daemon reads the answers into its own records.
using platform::TailscaleError;
using platform::TailscaleErrorKind;

struct TsUserProfile {
  std::int64_t ID = 0;
  std::optional<std::string> LoginName;
};
struct TsWhoisNode {
  std::optional<std::string> Name;
  std::optional<std::string> ComputedName;
  std::optional<std::string> StableID;
  std::optional<std::vector<std::string>> Tags;
};
struct Whois {
  std::optional<TsWhoisNode> Node;
  std::optional<TsUserProfile> UserProfile;

  static Whois parse(std::string_view text);  // TailscaleError parse
  // Computed name, else the name without trailing dots.
  std::string node_name() const;
  std::string login() const;
  std::string stable_id() const;
};
struct PeerStatus {
  std::optional<std::string> HostName;
  std::optional<std::string> DNSName;
  std::optional<std::vector<std::string>> TailscaleIPs;
  bool Online = false;
  std::optional<std::string> CurAddr;
  std::optional<std::string> Relay;
  std::optional<std::string> PeerRelay;

  std::string short_name() const;
  std::optional<Ipv4> ipv4() const;
};
struct Status {
  std::optional<PeerStatus> Self;
  std::optional<std::map<std::string, PeerStatus>> Peer;
  static Status parse(std::string_view text);
};

// The Tailscale program: the first `tailscale` on PATH.
std::optional<std::string> tailscale_exe();
bool tailscale_installed();

// Its standard output when it exits with 0; TailscaleError otherwise.
boost::asio::awaitable<std::string> tailscale_command_timeout(std::vector<std::string> args,
                                                              std::chrono::milliseconds limit);
boost::asio::awaitable<Ipv4> tailscale_self_ipv4();
boost::asio::awaitable<Whois> tailscale_whois(std::string address);
boost::asio::awaitable<Status> tailscale_status_read();

struct NodeOwner {
  std::string login;
  std::int64_t id = 0;
};
// Throws j8::Error with the refusal.
NodeOwner whois_node_owner(const Whois& w);
// Nothing when the caller belongs to the owner, else the refusal.
std::optional<std::string> check_caller_user(std::string_view owner_login, std::int64_t owner_id, const Whois& w);

// The first line that parses as IPv4, which must lie in 100.64.0.0/10.
Ipv4 parse_self_ipv4(std::string_view output);

}  // namespace j8::daemon::core

// Tailscale's command-line program, for the daemon and the command line
// alike: found on PATH, run with a time limit (standard input from the null
// device, its own process group killed at the limit), its answers read into
// the tailnet status records, and the rules that read those records (the
// path to an address, whose node a caller is). Keeps no state: every question
// starts the program anew. Every failure is a TailscaleError.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/device_records/tailnet_status.hpp"
#include "base/error/error.hpp"

namespace j8::platform {

enum class TailscaleErrorKind : std::uint8_t { Spawn, Failed, TimedOut, Parse, NoTailnetAddress };

class TailscaleError : public j8::Error {
 public:
  TailscaleError(TailscaleErrorKind kind, std::string text) : j8::Error(std::move(text)), kind_(kind) {}
  // "could not run the tailscale CLI ({}); is Tailscale installed and on PATH?"
  static TailscaleError spawn(std::string_view os_error);
  // "tailscale {} failed: {}"
  static TailscaleError failed(std::string_view args, std::string_view stderr_text);
  // "tailscale {} timed out"
  static TailscaleError timed_out(std::string_view args);
  // "could not parse tailscale output: {}"
  static TailscaleError parse(std::string_view description);
  // "this machine has no tailnet IPv4 address (is Tailscale up?)"
  static TailscaleError no_tailnet_address();
  TailscaleErrorKind kind() const { return kind_; }

 private:
  TailscaleErrorKind kind_;
};

inline constexpr std::chrono::seconds kTailscaleTimeout{25};
inline constexpr std::chrono::seconds kTailscaleIpTimeout{10};

// The first `tailscale` on PATH; none when there is none.
std::optional<std::filesystem::path> tailscale_exe();
bool tailscale_installed();

// The program's standard output when it exits with 0.
boost::asio::awaitable<std::string> run_tailscale_command(std::vector<std::string> args,
                                                          std::chrono::milliseconds limit = kTailscaleTimeout);
// `status --json` read into Status.
boost::asio::awaitable<device_records::Status> tailscale_status();
// `whois --json <address>` read into Whois.
boost::asio::awaitable<device_records::Whois> tailscale_whois(std::string address);
// `ip -4`: the first IPv4 line, which must lie in 100.64.0.0/10.
boost::asio::awaitable<std::string> tailscale_ipv4();
// `ping --until-direct` for at most max(limit, 1 s). Never fails: the ping's
// own failure or time limit is its answer, and a program that cannot start
// is logged.
boost::asio::awaitable<void> warm_tailnet_path(std::string address, std::chrono::milliseconds limit);

// Pure readers of the program's output (Parse errors carry the reader's
// " at line L column C").
device_records::Status parse_status(std::string_view text);
device_records::Whois parse_whois(std::string_view text);
std::string parse_tailnet_ipv4(std::string_view output);

// The record that stands for this machine's own user on loopback requests:
// Node {Name "<host>.", ComputedName "<host>", StableID "local-loopback"},
// UserProfile {ID, LoginName}.
device_records::Whois self_whois(std::string_view host, std::string_view login, std::int64_t id);

// The path Tailscale reports to a node.
enum class TailnetConnection : std::uint8_t { local, offline, direct, peer_relay, relay, unknown };
// "local", "offline", "direct", "peer-relay", "relay", "unknown".
std::string_view connection_name(TailnetConnection c);
// The path to a peer node (never local).
TailnetConnection peer_connection(const device_records::PeerStatus& peer);
// The node that has `address` (Self first, then the peers), or null.
const device_records::PeerStatus* find_node(const device_records::Status& s, std::string_view address);
// The path to `address`; none when no node has it.
std::optional<TailnetConnection> connection_to(const device_records::Status& s, std::string_view address);
// As connection_to on a fresh status; when that reads relay or unknown, pings
// for up to 5 s and reads again. None on any failure.
boost::asio::awaitable<std::optional<TailnetConnection>> tailscale_peer_warm(std::string address);

// The Tailscale user that owns a node.
struct NodeOwner {
  std::string login;
  std::int64_t id = 0;  // 0: not known
};
// The owner of the node `w` describes; j8::Error with the refusal when the
// node has no user profile or login, or is tag-owned.
NodeOwner whois_node_owner(const device_records::Whois& w);
// Nothing when the caller `w` belongs to `owner` (logins compared without
// ASCII case, ids only when both are known), else the refusal.
std::optional<std::string> check_caller_user(const NodeOwner& owner, const device_records::Whois& w);

}  // namespace j8::platform

// Running Tailscale's command-line program and reading what it prints: the
// tailnet status, whois answers, this machine's tailnet IPv4 address and the
// path-warming ping. Keeps no state; every question starts the program anew.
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

namespace j8::client {

using device_records::PeerStatus;
using device_records::Status;
using device_records::UserProfile;
using device_records::Whois;
using device_records::WhoisNode;

enum class TailscaleErrorKind : std::uint8_t { NotRun, Failed, TimedOut, Unparsable, NoIpv4 };

// The failure of every operation that runs the program; what() is the
// fixed text of its kind.
class TailscaleError : public j8::Error {
 public:
  TailscaleError(TailscaleErrorKind kind, std::string text) : j8::Error(std::move(text)), kind_(kind) {}
  static TailscaleError not_run(std::string_view os_error);
  static TailscaleError failed(std::string_view args, std::string_view stderr_text);
  static TailscaleError timed_out(std::string_view args);
  static TailscaleError unparsable(std::string_view description);
  static TailscaleError no_ipv4();
  TailscaleErrorKind kind() const { return kind_; }

 private:
  TailscaleErrorKind kind_;
};

enum class TailnetConnection : std::uint8_t { local, offline, direct, peer_relay, relay, unknown };
// "local", "offline", "direct", "peer-relay", "relay", "unknown".
std::string_view connection_name(TailnetConnection c);

// The program: the first `tailscale` on PATH, else /usr/bin/tailscale (which
// then fails to run with NotRun).
std::filesystem::path tailscale_exe();
bool tailscale_installed();

// Standard output of the program run with `args`, or TailscaleError.
boost::asio::awaitable<std::string> tailscale_command_timeout(std::vector<std::string> args,
                                                              std::chrono::milliseconds limit);
boost::asio::awaitable<Status> tailscale_status_read();
boost::asio::awaitable<Whois> tailscale_whois(std::string address);
// The first IPv4 line of `tailscale ip -4`, which must lie in 100.64.0.0/10.
boost::asio::awaitable<std::string> tailscale_ip4();
// Pings until a direct path opens, at most max(wait, 1) s; never fails.
boost::asio::awaitable<void> warm_tailnet_path(std::string address, std::chrono::seconds wait);

// Pure parts, exposed for tests.
Status parse_status(std::string_view text);  // throws TailscaleError Unparsable
Whois parse_whois(std::string_view text);
std::string ip4_from_output(std::string_view out);  // throws TailscaleError

// The node that has `address` (Self first, then the peers), or null.
const PeerStatus* find_node(const Status& s, std::string_view address);
std::optional<TailnetConnection> connection_to(const Status& s, std::string_view address);

// Status read + connection_to; none on any failure.
boost::asio::awaitable<std::optional<TailnetConnection>> tailscale_peer_address(std::string address);
// As above, and for relay or unknown pings for up to 5 s and reads again.
boost::asio::awaitable<std::optional<TailnetConnection>> tailscale_peer_warm(std::string address);

}  // namespace j8::client

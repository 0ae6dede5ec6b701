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
#include "platform/tailscale.hpp"

namespace j8::client {

using device_records::PeerStatus;
using device_records::Status;
using device_records::UserProfile;
using device_records::Whois;
using device_records::WhoisNode;

// The runner, its failure and the readers are the platform's one Tailscale
// module, shared with the daemon.
using platform::TailscaleError;
using platform::TailscaleErrorKind;
using platform::parse_status;
using platform::parse_whois;
using platform::tailscale_installed;

enum class TailnetConnection : std::uint8_t { local, offline, direct, peer_relay, relay, unknown };
// "local", "offline", "direct", "peer-relay", "relay", "unknown".
std::string_view connection_name(TailnetConnection c);

// The program: the first `tailscale` on PATH, else /usr/bin/tailscale (which
// then fails to run with Spawn).
std::filesystem::path tailscale_exe();

// Standard output of the program run with `args`, or TailscaleError.
boost::asio::awaitable<std::string> tailscale_command_timeout(std::vector<std::string> args,
                                                              std::chrono::milliseconds limit);
boost::asio::awaitable<Status> tailscale_status_read();
boost::asio::awaitable<Whois> tailscale_whois(std::string address);
// The first IPv4 line of `tailscale ip -4`, which must lie in 100.64.0.0/10.
boost::asio::awaitable<std::string> tailscale_ip4();
// Pings until a direct path opens, at most max(wait, 1) s; never fails.
boost::asio::awaitable<void> warm_tailnet_path(std::string address, std::chrono::seconds wait);

// Pure part, exposed for tests; throws TailscaleError.
std::string ip4_from_output(std::string_view out);

// The node that has `address` (Self first, then the peers), or null.
const PeerStatus* find_node(const Status& s, std::string_view address);
std::optional<TailnetConnection> connection_to(const Status& s, std::string_view address);

// Status read + connection_to; none on any failure.
boost::asio::awaitable<std::optional<TailnetConnection>> tailscale_peer_address(std::string address);
// As above, and for relay or unknown pings for up to 5 s and reads again.
boost::asio::awaitable<std::optional<TailnetConnection>> tailscale_peer_warm(std::string address);

}  // namespace j8::client

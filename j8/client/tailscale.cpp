/*
 * Answers which way traffic to a tailnet address goes, by handing each command to the platform's
 * Tailscale module and reading the status it gives back. An address is parsed once, looked up in
 * this machine's own node and then among the peers, and the fields of the node found decide the
 * connection. The warm variant chains the steps: read, ping only if the path is relayed or
 * unknown, read again.
 */
#include "j8/client/tailscale.hpp"

#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <fmt/core.h>

#include "base/json/read_error.hpp"
#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::client {

namespace {

// Both texts parsed as IPv4, else IPv6; versions must agree.
bool same_address(std::string_view entry, const boost::asio::ip::address& want) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(entry), ec);
  // Comparing parsed addresses lets two spellings of one IPv6 address match, such as fd7a::1 and
  // fd7a:0::1. An entry that does not parse matches nothing.
  return !ec && a == want;
}

std::optional<boost::asio::ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

bool node_has(const PeerStatus& n, const boost::asio::ip::address& a) {
  for (const auto& ip : n.TailscaleIPs)
    if (same_address(ip, a)) return true;
  return false;
}

}  // namespace

std::string_view connection_name(TailnetConnection c) {
  // There is no default label, so a compiler can warn when an enumerator is added without a name.
  // The return after the switch serves only values outside the enumeration.
  switch (c) {
    case TailnetConnection::local: return "local";
    case TailnetConnection::offline: return "offline";
    case TailnetConnection::direct: return "direct";
    case TailnetConnection::peer_relay: return "peer-relay";
    case TailnetConnection::relay: return "relay";
    case TailnetConnection::unknown: return "unknown";
  }
  return "unknown";
}

std::filesystem::path tailscale_exe() {
  if (auto p = platform::tailscale_exe()) return *p;
  return "/usr/bin/tailscale";
}

boost::asio::awaitable<std::string> tailscale_command_timeout(std::vector<std::string> args,
                                                              std::chrono::milliseconds limit) {
  co_return co_await platform::run_tailscale_command(std::move(args), limit);
}

boost::asio::awaitable<Status> tailscale_status_read() { co_return co_await platform::tailscale_status_future(); }

boost::asio::awaitable<Whois> tailscale_whois(std::string address) {
  co_return co_await platform::tailscale_whois(std::move(address));
}

std::string ip4_from_output(std::string_view raw) { return platform::parse_tailnet_ipv4(raw); }

boost::asio::awaitable<std::string> tailscale_ip4() {
  std::vector<std::string> args{"ip", "-4"};
  auto out = co_await tailscale_command_timeout(std::move(args), std::chrono::seconds(10));
  co_return ip4_from_output(out);
}

boost::asio::awaitable<void> warm_tailnet_path(std::string address, std::chrono::seconds wait) {
  std::vector<std::string> argv = {tailscale_exe().string(), "ping", "-c", "10", "--until-direct",
                                   "--timeout", "2s", address};
  process::CaptureOptions options;
  // Ten pings of 2 s each could outlast the caller's wait, so this limit bounds the whole run. A
  // wait of zero or less becomes 1 s.
  options.timeout = std::max(wait, std::chrono::seconds(1));
  try {
    co_await process::async_run_capture(std::move(argv), std::move(options));
  } catch (const process::SpawnError& e) {
    J8_LOG_DEBUG("j8::tailscale", "could not start tailscale ping to warm the path: {}", e.what());
  }
}

// The result points into `s`, so it must not be used after that status is gone.
const PeerStatus* find_node(const Status& s, std::string_view address) {
  auto a = parse_address(address);
  if (!a) return nullptr;
  if (s.Self && node_has(*s.Self, *a)) return &*s.Self;
  for (const auto& [key, peer] : s.Peer)
    if (node_has(peer, *a)) return &peer;
  return nullptr;
}

std::optional<TailnetConnection> connection_to(const Status& s, std::string_view address) {
  auto a = parse_address(address);
  if (!a) return std::nullopt;
  if (s.Self && node_has(*s.Self, *a)) return TailnetConnection::local;
  const PeerStatus* n = find_node(s, address);
  if (!n) return std::nullopt;
  // Tested before the path fields, so an offline peer that still lists a CurAddr is not called
  // direct.
  if (!n->Online) return TailnetConnection::offline;
  // The first filled field wins: a peer with both CurAddr and Relay set is direct, not relayed.
  if (!n->CurAddr.empty()) return TailnetConnection::direct;
  if (!n->PeerRelay.empty()) return TailnetConnection::peer_relay;
  if (!n->Relay.empty()) return TailnetConnection::relay;
  return TailnetConnection::unknown;
}

boost::asio::awaitable<std::optional<TailnetConnection>> tailscale_peer_address(std::string address) {
  std::optional<Status> s;
  try {
    s = co_await tailscale_status_read();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return connection_to(*s, address);
}

boost::asio::awaitable<std::optional<TailnetConnection>> tailscale_peer_warm(std::string address) {
  auto first = co_await tailscale_peer_address(address);
  if (!first) co_return std::nullopt;
  // Local, offline, direct and peer-relay answers return at once; pinging is kept for the two that
  // may still improve.
  if (*first != TailnetConnection::relay && *first != TailnetConnection::unknown) co_return first;
  co_await warm_tailnet_path(address, std::chrono::seconds(5));
  auto second = co_await tailscale_peer_address(address);
  // A failed second read does not discard what the first one found.
  co_return second ? second : first;
}

}  // namespace j8::client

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

std::string join_args(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) {
    if (!s.empty()) s += ' ';
    s += a;
  }
  return s;
}

template <class F>
auto read_or_unparsable(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw TailscaleError::unparsable(e.what());
  }
}

// Both texts parsed as IPv4, else IPv6; versions must agree.
bool same_address(std::string_view entry, const boost::asio::ip::address& want) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(entry), ec);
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

TailscaleError TailscaleError::not_run(std::string_view os_error) {
  return {TailscaleErrorKind::NotRun,
          fmt::format("could not run the tailscale CLI ({}); is Tailscale installed and on PATH?", os_error)};
}
TailscaleError TailscaleError::failed(std::string_view args, std::string_view stderr_text) {
  return {TailscaleErrorKind::Failed, fmt::format("tailscale {} failed: {}", args, stderr_text)};
}
TailscaleError TailscaleError::timed_out(std::string_view args) {
  return {TailscaleErrorKind::TimedOut, fmt::format("tailscale {} timed out", args)};
}
TailscaleError TailscaleError::unparsable(std::string_view description) {
  return {TailscaleErrorKind::Unparsable, fmt::format("could not parse tailscale output: {}", description)};
}
TailscaleError TailscaleError::no_ipv4() {
  return {TailscaleErrorKind::NoIpv4, "this machine has no tailnet IPv4 address (is Tailscale up?)"};
}

std::string_view connection_name(TailnetConnection c) {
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
  const char* path = std::getenv("PATH");
  if (path) {
    if (auto found = process::find_program("tailscale", path)) return *found;
  }
  return "/usr/bin/tailscale";
}

bool tailscale_installed() {
  std::error_code ec;
  return std::filesystem::is_regular_file(tailscale_exe(), ec);
}

boost::asio::awaitable<std::string> tailscale_command_timeout(std::vector<std::string> args,
                                                              std::chrono::milliseconds limit) {
  const std::string label = join_args(args);
  std::vector<std::string> argv;
  argv.push_back(tailscale_exe().string());
  argv.insert(argv.end(), args.begin(), args.end());
  process::CaptureOptions options;
  options.timeout = limit;
  process::CaptureResult r;
  try {
    r = co_await process::async_run_capture(std::move(argv), std::move(options));
  } catch (const process::SpawnError& e) {
    throw TailscaleError::not_run(e.what());
  }
  if (r.timed_out) throw TailscaleError::timed_out(label);
  if (r.status.success()) co_return std::move(r.out);
  throw TailscaleError::failed(label, text::trim_white_space(text::to_valid_utf8(r.err)));
}

Status parse_status(std::string_view text) {
  return read_or_unparsable([&] { return Status::from_json(text); });
}

Whois parse_whois(std::string_view text) {
  return read_or_unparsable([&] { return Whois::from_json(text); });
}

boost::asio::awaitable<Status> tailscale_status_read() {
  std::vector<std::string> args{"status", "--json"};
  auto out = co_await tailscale_command_timeout(std::move(args), std::chrono::seconds(25));
  co_return parse_status(out);
}

boost::asio::awaitable<Whois> tailscale_whois(std::string address) {
  std::vector<std::string> args{"whois", "--json", address};
  auto out = co_await tailscale_command_timeout(std::move(args), std::chrono::seconds(25));
  co_return parse_whois(out);
}

std::string ip4_from_output(std::string_view raw) {
  std::string out = text::to_valid_utf8(raw);
  std::string_view rest = out;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = text::trim_white_space(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v4(std::string(line), ec);
    if (ec) continue;
    auto b = a.to_bytes();
    if (b[0] == 100 && (b[1] & 0xC0) == 0x40) return a.to_string();
    throw TailscaleError::unparsable(fmt::format("{} is not in the tailnet range 100.64.0.0/10", a.to_string()));
  }
  throw TailscaleError::no_ipv4();
}

boost::asio::awaitable<std::string> tailscale_ip4() {
  std::vector<std::string> args{"ip", "-4"};
  auto out = co_await tailscale_command_timeout(std::move(args), std::chrono::seconds(10));
  co_return ip4_from_output(out);
}

boost::asio::awaitable<void> warm_tailnet_path(std::string address, std::chrono::seconds wait) {
  std::vector<std::string> argv = {tailscale_exe().string(), "ping", "-c", "10", "--until-direct",
                                   "--timeout", "2s", address};
  process::CaptureOptions options;
  options.timeout = std::max(wait, std::chrono::seconds(1));
  try {
    co_await process::async_run_capture(std::move(argv), std::move(options));
  } catch (const process::SpawnError& e) {
    J8_LOG_DEBUG("j8::tailscale", "could not start tailscale ping to warm the path: {}", e.what());
  }
}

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
  if (!n->Online) return TailnetConnection::offline;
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
  if (*first != TailnetConnection::relay && *first != TailnetConnection::unknown) co_return first;
  co_await warm_tailnet_path(address, std::chrono::seconds(5));
  auto second = co_await tailscale_peer_address(address);
  co_return second ? second : first;
}

}  // namespace j8::client

#include "platform/tailscale.hpp"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/ip/address.hpp>
#include <fmt/core.h>

#include "base/log/log.hpp"
#include "base/process/process.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::platform {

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
auto read_or_parse_error(F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    throw TailscaleError::parse(e.what());
  }
}

std::optional<boost::asio::ip::address> parse_address(std::string_view text) {
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return a;
}

// Addresses are compared parsed: an IPv4-mapped IPv6 address is not its IPv4 form.
bool node_has(const device_records::PeerStatus& n, const boost::asio::ip::address& want) {
  for (const auto& ip : n.TailscaleIPs)
    if (auto a = parse_address(ip); a && *a == want) return true;
  return false;
}

bool tag_owned(const device_records::Whois& w) {
  return w.login() == "tagged-devices" || (w.Node && !w.Node->Tags.empty());
}

}  // namespace

TailscaleError TailscaleError::spawn(std::string_view os_error) {
  return {TailscaleErrorKind::Spawn,
          fmt::format("could not run the tailscale CLI ({}); is Tailscale installed and on PATH?", os_error)};
}
TailscaleError TailscaleError::failed(std::string_view args, std::string_view stderr_text) {
  return {TailscaleErrorKind::Failed, fmt::format("tailscale {} failed: {}", args, stderr_text)};
}
TailscaleError TailscaleError::timed_out(std::string_view args) {
  return {TailscaleErrorKind::TimedOut, fmt::format("tailscale {} timed out", args)};
}
TailscaleError TailscaleError::parse(std::string_view description) {
  return {TailscaleErrorKind::Parse, fmt::format("could not parse tailscale output: {}", description)};
}
TailscaleError TailscaleError::no_tailnet_address() {
  return {TailscaleErrorKind::NoTailnetAddress, "this machine has no tailnet IPv4 address (is Tailscale up?)"};
}

std::optional<std::filesystem::path> tailscale_exe() {
  const char* path = std::getenv("PATH");
  return process::find_program("tailscale", path ? path : "");
}

bool tailscale_installed() { return tailscale_exe().has_value(); }

boost::asio::awaitable<std::string> run_tailscale_command(std::vector<std::string> args,
                                                          std::chrono::milliseconds limit) {
  const std::string label = join_args(args);
  auto exe = tailscale_exe();
  if (!exe) throw TailscaleError::spawn("not found on PATH");
  std::vector<std::string> argv{exe->string()};
  argv.insert(argv.end(), args.begin(), args.end());
  process::CaptureOptions options;
  options.timeout = limit;
  process::CaptureResult r;
  try {
    r = co_await process::async_run_capture(std::move(argv), std::move(options));
  } catch (const process::SpawnError& e) {
    throw TailscaleError::spawn(e.what());
  }
  if (r.timed_out) throw TailscaleError::timed_out(label);
  if (r.status.success()) co_return std::move(r.out);
  throw TailscaleError::failed(label, text::trim_white_space(text::to_valid_utf8(r.err)));
}

device_records::Status parse_status(std::string_view text) {
  return read_or_parse_error([&] { return device_records::Status::from_json(text); });
}

device_records::Whois parse_whois(std::string_view text) {
  return read_or_parse_error([&] { return device_records::Whois::from_json(text); });
}

boost::asio::awaitable<device_records::Status> tailscale_status() {
  std::vector<std::string> args{"status", "--json"};
  auto out = co_await run_tailscale_command(std::move(args));
  co_return parse_status(out);
}

boost::asio::awaitable<device_records::Whois> tailscale_whois(std::string address) {
  std::vector<std::string> args{"whois", "--json", std::move(address)};
  auto out = co_await run_tailscale_command(std::move(args));
  co_return parse_whois(out);
}

std::string parse_tailnet_ipv4(std::string_view raw) {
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
    throw TailscaleError::parse(fmt::format("{} is not in the tailnet range 100.64.0.0/10", a.to_string()));
  }
  throw TailscaleError::no_tailnet_address();
}

boost::asio::awaitable<std::string> tailscale_ipv4() {
  std::vector<std::string> args{"ip", "-4"};
  auto out = co_await run_tailscale_command(std::move(args), kTailscaleIpTimeout);
  co_return parse_tailnet_ipv4(out);
}

boost::asio::awaitable<void> warm_tailnet_path(std::string address, std::chrono::milliseconds limit) {
  std::vector<std::string> args{"ping", "-c", "10", "--until-direct", "--timeout", "2s", std::move(address)};
  try {
    co_await run_tailscale_command(std::move(args), std::max<std::chrono::milliseconds>(limit, std::chrono::seconds(1)));
  } catch (const TailscaleError& e) {
    if (e.kind() == TailscaleErrorKind::Spawn)
      log::warn("j8::tailscale", "could not start tailscale ping to warm the path: {}", e.what());
  }
}

device_records::Whois self_whois(std::string_view host, std::string_view login, std::int64_t id) {
  device_records::Whois w;
  w.Node = device_records::WhoisNode{.Name = std::string(host) + ".", .ComputedName = std::string(host),
                                     .StableID = "local-loopback"};
  w.UserProfile = device_records::UserProfile{.ID = id, .LoginName = std::string(login)};
  return w;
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

TailnetConnection peer_connection(const device_records::PeerStatus& p) {
  if (!p.Online) return TailnetConnection::offline;
  if (!p.CurAddr.empty()) return TailnetConnection::direct;
  if (!p.PeerRelay.empty()) return TailnetConnection::peer_relay;
  if (!p.Relay.empty()) return TailnetConnection::relay;
  return TailnetConnection::unknown;
}

const device_records::PeerStatus* find_node(const device_records::Status& s, std::string_view address) {
  auto a = parse_address(address);
  if (!a) return nullptr;
  if (s.Self && node_has(*s.Self, *a)) return &*s.Self;
  for (const auto& [key, peer] : s.Peer)
    if (node_has(peer, *a)) return &peer;
  return nullptr;
}

std::optional<TailnetConnection> connection_to(const device_records::Status& s, std::string_view address) {
  const device_records::PeerStatus* n = find_node(s, address);
  if (!n) return std::nullopt;
  if (s.Self && n == &*s.Self) return TailnetConnection::local;
  return peer_connection(*n);
}

namespace {

boost::asio::awaitable<std::optional<TailnetConnection>> fresh_connection_to(std::string address) {
  std::optional<device_records::Status> s;
  try {
    s = co_await tailscale_status();
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  co_return connection_to(*s, address);
}

}  // namespace

boost::asio::awaitable<std::optional<TailnetConnection>> tailscale_peer_warm(std::string address) {
  auto first = co_await fresh_connection_to(address);
  if (!first) co_return std::nullopt;
  if (*first != TailnetConnection::relay && *first != TailnetConnection::unknown) co_return first;
  co_await warm_tailnet_path(address, std::chrono::seconds(5));
  auto second = co_await fresh_connection_to(address);
  co_return second ? second : first;
}

NodeOwner whois_node_owner(const device_records::Whois& w) {
  if (!w.UserProfile) throw j8::Error("whois returned no UserProfile for this node");
  std::string login = w.login();
  if (login.empty()) throw j8::Error("this node has no owning user login");
  if (tag_owned(w)) throw j8::Error("this node is tag-owned; j8d needs a user-owned node to compare callers against");
  return {login, w.UserProfile->ID};
}

std::optional<std::string> check_caller_user(const NodeOwner& owner, const device_records::Whois& w) {
  if (!w.UserProfile) return "caller has no user profile";
  std::string login = w.login();
  if (login.empty()) return "caller has no owning user";
  if (tag_owned(w)) return "caller is a tag-owned node";
  if (!text::ascii_iequals(login, owner.login)) return fmt::format("caller belongs to a different user ({})", login);
  if (owner.id != 0 && w.UserProfile->ID != 0 && owner.id != w.UserProfile->ID)
    return "caller user id differs from this node's owner";
  return std::nullopt;
}

}  // namespace j8::platform

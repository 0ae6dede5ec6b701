/*
 * Runs the Tailscale program and turns its answers into the daemon's records and owner decisions.
 * The command functions pass their arguments and a time limit to the platform's runner, then parse
 * the output; a JSON read error becomes a TailscaleError, like the runner's own failures.
 * whois_node_owner takes the owner's login and id from this node's answer, and check_caller_user
 * later compares a caller's answer with that pair.
 */
#include "j8/daemon/core/tailscale.hpp"

#include <cstdlib>

#include <fmt/format.h>

#include "base/json/read_error.hpp"
#include "base/json/record.hpp"
#include "base/process/process.hpp"
#include "base/text/unicode.hpp"

using namespace j8::daemon::core;

// These records tie JSON member names to struct fields. ID is a plain integer, hence the defaulted
// mark; check_caller_user takes its 0 as unknown.
template <>
struct j8::json::Record<TsUserProfile> {
  static constexpr std::string_view name = "UserProfile";
  static constexpr auto members = std::make_tuple(field("ID", &TsUserProfile::ID, defaulted),
                                                  field("LoginName", &TsUserProfile::LoginName));
};
template <>
struct j8::json::Record<TsWhoisNode> {
  static constexpr std::string_view name = "Node";
  static constexpr auto members =
      std::make_tuple(field("Name", &TsWhoisNode::Name), field("ComputedName", &TsWhoisNode::ComputedName),
                      field("StableID", &TsWhoisNode::StableID), field("Tags", &TsWhoisNode::Tags));
};
template <>
struct j8::json::Record<Whois> {
  static constexpr std::string_view name = "Whois";
  static constexpr auto members =
      std::make_tuple(field("Node", &Whois::Node), field("UserProfile", &Whois::UserProfile));
};
template <>
struct j8::json::Record<PeerStatus> {
  static constexpr std::string_view name = "PeerStatus";
  static constexpr auto members = std::make_tuple(
      field("HostName", &PeerStatus::HostName), field("DNSName", &PeerStatus::DNSName),
      field("TailscaleIPs", &PeerStatus::TailscaleIPs), field("Online", &PeerStatus::Online, defaulted),
      field("CurAddr", &PeerStatus::CurAddr), field("Relay", &PeerStatus::Relay),
      field("PeerRelay", &PeerStatus::PeerRelay));
};
template <>
struct j8::json::Record<Status> {
  static constexpr std::string_view name = "Status";
  static constexpr auto members = std::make_tuple(field("Self", &Status::Self), field("Peer", &Status::Peer));
};

namespace j8::daemon::core {
namespace {

constexpr std::chrono::seconds kIpTimeout{10};
constexpr std::chrono::seconds kWhoisTimeout{25};
constexpr std::chrono::seconds kStatusTimeout{25};

// Gives callers one error type to handle, whether the program failed or its answer could not be
// read.
template <class T>
T parse_output(std::string_view text) {
  try {
    return json::from_json<T>(text);
  } catch (const json::ReadError& e) {
    throw TailscaleError::parse(e.what());
  }
}

std::string value_or_empty(const std::optional<std::string>& s) { return s ? *s : std::string(); }

std::string join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

}  // namespace

Whois Whois::parse(std::string_view text) { return parse_output<Whois>(text); }
Status Status::parse(std::string_view text) { return parse_output<Status>(text); }

std::string Whois::node_name() const {
  if (!Node) return {};
  // The computed name is taken as it stands; the full name loses its trailing dots but keeps its
  // domain, so "desk.example." gives "desk.example".
  if (Node->ComputedName && !Node->ComputedName->empty()) return *Node->ComputedName;
  std::string n = value_or_empty(Node->Name);
  while (!n.empty() && n.back() == '.') n.pop_back();
  return n;
}
std::string Whois::login() const { return UserProfile ? value_or_empty(UserProfile->LoginName) : std::string(); }
std::string Whois::stable_id() const { return Node ? value_or_empty(Node->StableID) : std::string(); }

// Takes the first label of the DNS name: "desk.example.net." gives "desk". A name without a dot is
// kept whole, since substr with npos takes everything. HostName serves when that label is empty.
std::string PeerStatus::short_name() const {
  std::string dns = value_or_empty(DNSName);
  while (!dns.empty() && dns.back() == '.') dns.pop_back();
  dns = dns.substr(0, dns.find('.'));
  return dns.empty() ? value_or_empty(HostName) : dns;
}

std::optional<Ipv4> PeerStatus::ipv4() const {
  if (!TailscaleIPs) return std::nullopt;
  // Addresses that don't parse as IPv4, such as IPv6 ones, are skipped; the first that does is the
  // answer.
  for (const auto& t : *TailscaleIPs) {
    if (auto a = Ipv4::parse(t)) return a;
  }
  return std::nullopt;
}

std::optional<std::string> tailscale_exe() {
  auto p = platform::tailscale_exe();
  if (!p) return std::nullopt;
  return p->string();
}

bool tailscale_installed() { return platform::tailscale_installed(); }

boost::asio::awaitable<std::string> tailscale_command_timeout(std::vector<std::string> args,
                                                              std::chrono::milliseconds limit) {
  co_return co_await platform::run_tailscale_command(std::move(args), limit);
}

// The platform's parser picks the address text; when that text is no IPv4 address the failure is
// reported as a missing tailnet address, not as a parse error.
Ipv4 parse_self_ipv4(std::string_view output) {
  auto a = Ipv4::parse(platform::parse_tailnet_ipv4(output));
  if (!a) throw TailscaleError::no_tailnet_address();
  return *a;
}

boost::asio::awaitable<Ipv4> tailscale_self_ipv4() {
  std::vector<std::string> args{"ip", "-4"};
  std::string out = co_await tailscale_command_timeout(std::move(args), kIpTimeout);
  co_return parse_self_ipv4(out);
}

// The address is taken by value because the coroutine may run on after the caller's string is
// gone.
boost::asio::awaitable<Whois> tailscale_whois(std::string address) {
  std::vector<std::string> args{"whois", "--json", std::move(address)};
  std::string out = co_await tailscale_command_timeout(std::move(args), kWhoisTimeout);
  co_return Whois::parse(out);
}

boost::asio::awaitable<Status> tailscale_status_read() {
  std::vector<std::string> args{"status", "--json"};
  std::string out = co_await tailscale_command_timeout(std::move(args), kStatusTimeout);
  co_return Status::parse(out);
}

namespace {
// Two signs of a tagged node are accepted, either one being enough: the login "tagged-devices", or
// a non-empty tag list.
bool tag_owned(const Whois& w) {
  return w.login() == "tagged-devices" || (w.Node && w.Node->Tags && !w.Node->Tags->empty());
}
// Folds A to Z alone; other bytes, including those of UTF-8 letters, must match exactly, whatever
// the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}
}  // namespace

// The profile is checked first because its ID is read without a further check at the end. A tagged
// node is refused, as it has no user to compare callers with.
NodeOwner whois_node_owner(const Whois& w) {
  if (!w.UserProfile) throw j8::Error("whois returned no UserProfile for this node");
  std::string login = w.login();
  if (login.empty()) throw j8::Error("this node has no owning user login");
  if (tag_owned(w)) {
    throw j8::Error("this node is tag-owned; j8d needs a user-owned node to compare callers against");
  }
  return {login, w.UserProfile->ID};
}

std::optional<std::string> check_caller_user(std::string_view owner_login, std::int64_t owner_id, const Whois& w) {
  if (!w.UserProfile) return "caller has no user profile";
  std::string login = w.login();
  if (login.empty()) return "caller has no owning user";
  if (tag_owned(w)) return "caller is a tag-owned node";
  // The login decides and the id can still refuse. Owner id 5 against caller id 7 is refused
  // despite equal logins; 5 against 0 is accepted, since an id of 0 on either side is not
  // compared.
  if (ascii_iequals(login, owner_login)) {
    if (owner_id != 0 && w.UserProfile->ID != 0 && owner_id != w.UserProfile->ID) {
      return "caller user id differs from this node's owner";
    }
    return std::nullopt;
  }
  return fmt::format("caller belongs to a different user ({})", login);
}

}  // namespace j8::daemon::core

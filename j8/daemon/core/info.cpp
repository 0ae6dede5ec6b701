#include "j8/daemon/core/info.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/utsname.h>

#include <algorithm>
#include <bit>
#include <filesystem>
#include <fstream>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/json/writer.hpp"
#include "j8/daemon/core/boot.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/http/message.hpp"

namespace j8::daemon::core {
namespace {

namespace json = boost::json;
using j8::json::write_compact;

std::string read_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

std::optional<std::string> mac_of(const std::string& iface) {
  std::string m = read_line(std::filesystem::path("/sys/class/net") / iface / "address");
  if (m.size() != 17) return std::nullopt;
  bool zero = true;
  for (auto& c : m) {
    if (c >= 'a' && c <= 'f') c = char(c - 'a' + 'A');
    if (c != ':' && c != '0') zero = false;
  }
  if (zero) return std::nullopt;
  return m;
}

std::string arch_name() {
  struct utsname u {};
  if (::uname(&u) != 0) return "unknown";
  return u.machine;
}

int hexv(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = char(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

struct Probe {
  std::vector<LanEntry> lan;
  std::optional<Battery> battery;
};
struct ProbeJob {
  Probe operator()() const { return Probe{lan_interfaces(), read_battery()}; }
};

json::value lan_entry_json(const LanEntry& e) {
  json::object o;
  o["ip"] = e.ip;
  o["mac"] = e.mac ? json::value(*e.mac) : json::value(nullptr);
  o["iface"] = e.iface;
  o["prefix"] = e.prefix;
  return o;
}

bool is_virtual_interface(std::string_view name) {
  std::string n(name);
  for (auto& c : n) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  for (std::string_view p : {"docker", "br-", "veth", "virbr", "vmnet", "vboxnet", "utun", "awdl", "llw", "bridge",
                             "tailscale", "tun", "tap", "lo"}) {
    if (n.starts_with(p)) return true;
  }
  return n.find("vethernet") != std::string::npos || n.find("loopback") != std::string::npos;
}

std::vector<LanEntry> lan_interfaces() {
  std::vector<LanEntry> out;
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (auto* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_name) continue;
    if (a->ifa_flags & IFF_LOOPBACK) continue;
    if (is_virtual_interface(a->ifa_name)) continue;
    std::uint32_t ip = ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr);
    if ((ip >> 24) == 127 || ip == 0 || (ip >> 16) == 0xA9FE || (ip & 0xFFC00000u) == 0x64400000u) continue;
    std::uint32_t mask =
        a->ifa_netmask ? ntohl(reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr) : 0;
    LanEntry e;
    e.ip = Ipv4{ip}.text();
    e.iface = a->ifa_name;
    e.mac = mac_of(e.iface);
    e.prefix = static_cast<unsigned>(std::popcount(mask));
    out.push_back(std::move(e));
  }
  ::freeifaddrs(list);
  std::sort(out.begin(), out.end(),
            [](const LanEntry& x, const LanEntry& y) { return std::tie(x.iface, x.ip) < std::tie(y.iface, y.ip); });
  if (out.size() > 32) out.resize(32);
  return out;
}

std::vector<LanEntry> lan_interface_list() { return lan_interfaces(); }

std::optional<Battery> read_battery() {
  std::error_code ec;
  std::filesystem::directory_iterator it("/sys/class/power_supply", ec);
  if (ec) return std::nullopt;
  for (const auto& d : it) {
    if (read_line(d.path() / "type") != "Battery") continue;
    std::string cap = read_line(d.path() / "capacity");
    if (cap.empty()) continue;
    try {
      Battery b;
      b.percent = std::stod(cap);
      b.charging = read_line(d.path() / "status") == "Charging";
      return b;
    } catch (...) {
      continue;
    }
  }
  return std::nullopt;
}

const std::vector<std::string>& capability_list() {
  static const std::vector<std::string> kList = {
      "info", "run", "terminal", "screenshot", "windows", "clipboard",
      "files", "files_resume", "files_blake3", "files_parallel", "files_folders",
      "policy", "approvals", "kill_switch", "audit", "agents", "accounts", "awake",
      "wake_on_lan", "stream_control", "update", "captures", "record", "approver_keys", "doctor", "voice",
      "clipboard_sync", "accounts_v2", "agent_placement", "stream_pairing", "agent_providers", "agent_import",
      "acp_sessions", "usage_v2", "accounts_adopt",
      "connect", "joins", "displays", "stream_displays"};
  return kList;
}

std::optional<std::string> check_mac_address(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.front()))) t.remove_prefix(1);
  while (!t.empty() && std::isspace(static_cast<unsigned char>(t.back()))) t.remove_suffix(1);
  auto all_hex = [](std::string_view s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return hexv(c) >= 0; });
  };
  auto groups = [&](char sep, std::size_t width, std::size_t count) {
    if (t.size() != width * count + (count - 1)) return false;
    for (std::size_t i = 0; i < count; ++i) {
      if (!all_hex(t.substr(i * (width + 1), width))) return false;
      if (i + 1 < count && t[i * (width + 1) + width] != sep) return false;
    }
    return true;
  };
  bool ok = (t.size() == 12 && all_hex(t)) || groups(':', 2, 6) || groups('-', 2, 6) || groups('.', 4, 3);
  if (ok) return std::nullopt;
  return fmt::format("{} is not a MAC address (expected 6 hex bytes like aa:bb:cc:dd:ee:ff)", text);
}

boost::asio::awaitable<http::Response> info_handler(std::shared_ptr<state::DaemonState> state, state::Caller caller) {
  Probe probe;
  try {
    ProbeJob job;
    probe = co_await async::run_blocking(std::move(job));
  } catch (...) {
    probe = {};
  }
  json::object o;
  o["hostname"] = state->node_name;
  o["os"] = "linux";
  o["arch"] = arch_name();
  o["version"] = kVersion;
  o["tailnet_ip"] = state->tailnet_address ? json::value(state->tailnet_address->text()) : json::value(nullptr);
  o["mode"] = state->tailnet_address ? "tailnet" : "connect_only";
  o["approval_target"] = state->self_host();
  o["owner"] = state->owner_login;
  o["caller"] = caller.node;
  json::array lan;
  for (const auto& e : probe.lan) lan.push_back(lan_entry_json(e));
  o["lan"] = std::move(lan);
  json::array caps;
  for (const auto& c : capability_list()) caps.push_back(json::value(c));
  if (state->has_computer_helper) {
    for (auto c : {"computer_use", "input", "ax", "labeled_screenshot"}) caps.push_back(json::value(c));
  }
  o["capabilities"] = std::move(caps);
  o["computer_use"] = json::object{{"available", false},
                                   {"permission", "n/a"},
                                   {"screen_recording", "n/a"},
                                   {"agent_cursor", false},
                                   {"cursor_color", "n/a"}};
  // No stay-awake service in this build yet: the object for an unknown status.
  o["awake"] = json::object{{"enabled", false}, {"method", "none"}};
  if (probe.battery) {
    o["battery"] = json::object{{"percent", probe.battery->percent}, {"charging", probe.battery->charging}};
  } else {
    o["battery"] = nullptr;
  }
  o["kill_switch"] = state->kill_switch_engaged();
  o["displays"] = json::array();
  auto up = std::chrono::steady_clock::now() - state->started_at;
  o["uptime_s"] = up.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(up).count();
  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/json");
  r.body = write_compact(o);
  r.extensions.insert(http::AuditNote{"info"});
  co_return r;
}

}  // namespace j8::daemon::core

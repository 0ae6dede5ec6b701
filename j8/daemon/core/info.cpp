#include "j8/daemon/core/info.hpp"

#include <arpa/inet.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/fs/fd.hpp"
#include "base/json/writer.hpp"
#include "j8/daemon/core/boot.hpp"
#include "j8/daemon/core/state.hpp"
#include "remote/shared/j8-connect/lan_addresses.hpp"
#include "j8/daemon/machine/wake.hpp"
#include "j8/daemon/screen/capture.hpp"
#include "j8/daemon/screen/computer.hpp"
#include "base/http/message.hpp"

namespace j8::daemon::core {
namespace {


std::string read_line(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string s;
  std::getline(in, s);
  return s;
}

// The six-byte hardware address of `iface`, asked through any socket `fd`;
// none when the interface has no such address or it is all zero.
std::optional<std::string> mac_of(int fd, const std::string& iface) {
  ifreq r{};
  if (iface.size() >= sizeof r.ifr_name) return std::nullopt;
  std::memcpy(r.ifr_name, iface.data(), iface.size());
  if (::ioctl(fd, SIOCGIFHWADDR, &r) != 0) return std::nullopt;
  switch (r.ifr_hwaddr.sa_family) {
    case ARPHRD_ETHER:
    case ARPHRD_IEEE802:
    case ARPHRD_IEEE80211:
    case ARPHRD_IEEE80211_PRISM:
    case ARPHRD_IEEE80211_RADIOTAP:
      break;
    default:
      return std::nullopt;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(r.ifr_hwaddr.sa_data);
  if (std::all_of(b, b + 6, [](unsigned char c) { return c == 0; })) return std::nullopt;
  return fmt::format("{:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}", b[0], b[1], b[2], b[3], b[4], b[5]);
}

const std::string& arch_name() {
  static const std::string kArch = [] {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string("unknown");
  }();
  return kArch;
}

struct Ipv4Address {
  std::string label;  // the interface name, or its alias label ("eth0:1")
  std::uint32_t address = 0;
  unsigned prefix = 0;
};

// Every IPv4 address of the machine, from one address dump of the routing
// socket `fd`; nothing when it cannot be read. getifaddrs would also dump
// every link with its statistics under the kernel's routing lock, which
// costs several times more and serialises concurrent callers.
std::optional<std::vector<Ipv4Address>> ipv4_addresses(int fd) {
  struct {
    nlmsghdr nlh;
    ifaddrmsg ifa;
  } req{};
  req.nlh.nlmsg_len = sizeof req;
  req.nlh.nlmsg_type = RTM_GETADDR;
  req.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.nlh.nlmsg_seq = 1;
  req.ifa.ifa_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &req, sizeof req, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return std::nullopt;
  std::vector<Ipv4Address> out;
  alignas(nlmsghdr) char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_type == NLMSG_DONE) return out;
      if (h->nlmsg_type == NLMSG_ERROR) return std::nullopt;
      if (h->nlmsg_type != RTM_NEWADDR) continue;
      auto* m = static_cast<ifaddrmsg*>(NLMSG_DATA(h));
      if (m->ifa_family != AF_INET) continue;
      std::optional<std::uint32_t> local, address;
      std::string label;
      int rest = static_cast<int>(IFA_PAYLOAD(h));
      for (auto* a = IFA_RTA(m); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
        auto* data = static_cast<const char*>(RTA_DATA(a));
        std::size_t size = RTA_PAYLOAD(a);
        if ((a->rta_type == IFA_LOCAL || a->rta_type == IFA_ADDRESS) && size == 4) {
          std::uint32_t v;
          std::memcpy(&v, data, 4);
          (a->rta_type == IFA_LOCAL ? local : address) = ntohl(v);
        } else if (a->rta_type == IFA_LABEL) {
          label.assign(data, strnlen(data, size));
        }
      }
      // On a point-to-point link IFA_ADDRESS is the far end; IFA_LOCAL is ours.
      std::optional<std::uint32_t> ours = local ? local : address;
      if (!ours || label.empty()) continue;
      out.push_back(Ipv4Address{std::move(label), *ours, m->ifa_prefixlen});
    }
  }
}

}  // namespace

struct Probe {
  std::vector<LanEntry> lan;
  std::optional<Battery> battery;
  std::vector<records::DisplayInfo> displays;
  // The cursor colour is read from config.json: once a probe, not a request.
  ComputerUseInfo computer_use;
};
struct ProbeJob {
  Probe operator()() const {
    Probe p;
    p.lan = lan_interfaces();
    p.battery = read_battery();
    return p;
  }
};

// The interfaces and the battery change on a scale of seconds, and asking
// the kernel for them costs more than the rest of the answer: one probe
// serves every request for a second. `generation` counts the probes taken,
// so an answer built from one knows when it is out of date.
namespace {
constexpr auto kProbeFresh = std::chrono::seconds(1);
struct ProbeCache {
  std::mutex mu;
  std::optional<std::chrono::steady_clock::time_point> at;
  std::shared_ptr<const Probe> probe = std::make_shared<const Probe>();
  std::uint64_t generation = 0;
  // A refresh is under way: the others keep answering with the last probe
  // rather than each starting one (a burst of connections would hold a
  // blocking thread apiece).
  bool refreshing = false;
  // Set when the refresh under way ends: with no probe yet to answer with
  // (the one the start took still running), a request waits for it.
  std::shared_ptr<async::Event> refreshed;
};
ProbeCache& probe_cache() {
  static ProbeCache c;
  return c;
}

// Everything the answer shows that can differ between two requests. Equal
// inputs give the same bytes, so an answer is built once per caller and
// second and then copied.
struct InfoInputs {
  std::string node_name;
  std::string owner;
  std::optional<Ipv4> tailnet;
  bool computer_helper = false;
  std::string caller;
  std::uint64_t probe_generation = 0;
  bool kill_switch = false;
  std::uint64_t uptime_s = 0;
  bool operator==(const InfoInputs&) const = default;
};
struct BuiltInfo {
  InfoInputs inputs;
  // Shared with the answers sent from it: no copy per request.
  std::shared_ptr<const std::string> body;
};
// A few answers, for the few callers a machine has; the oldest makes room.
// Each worker thread keeps its own, so that no request waits for another's
// lock: equal inputs give equal bytes wherever they were built.
constexpr std::size_t kBuiltAnswers = 4;
struct InfoCache {
  std::array<std::optional<BuiltInfo>, kBuiltAnswers> built;
  std::size_t next = 0;
  // This thread's copy of the shared probe, taken at most once a second.
  std::shared_ptr<const Probe> probe;
  std::uint64_t probe_generation = 0;
  std::chrono::steady_clock::time_point probe_at;
};
InfoCache& info_cache() {
  thread_local InfoCache c;
  return c;
}

std::string info_body(const state::DaemonState& state, const InfoInputs& in, const Probe& probe) {
  InfoReply o;
  o.hostname = state.node_name;
  o.os = "linux";
  o.arch = arch_name();
  o.version = kVersion;
  if (state.tailnet_address) o.tailnet_ip = state.tailnet_address->text();
  o.mode = state.tailnet_address ? "tailnet" : "connect_only";
  o.approval_target = state.self_host();
  o.owner = state.owner_login;
  o.caller = in.caller;
  o.lan = probe.lan;
  o.capabilities = capability_list();
  if (in.computer_helper) {
    for (auto c : {"computer_use", "input", "ax", "labeled_screenshot"}) o.capabilities.emplace_back(c);
  }
  o.battery = probe.battery;
  o.displays = probe.displays;
  o.computer_use = probe.computer_use;
  o.kill_switch = in.kill_switch;
  o.uptime_s = in.uptime_s;
  std::string body;
  // The answer runs to a kilobyte or two: written in place at once.
  body.reserve(2048);
  j8::json::Writer w(body, false);
  j8::json::write(w, o);
  return body;
}
}  // namespace

// One rule with the wake targets' own.
bool is_virtual_interface(std::string_view name) { return j8::connect::is_virtual_interface_name(name); }

std::vector<LanEntry> lan_interfaces() {
  std::vector<LanEntry> out;
  const fs::Fd route(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!route) return out;
  std::optional<std::vector<Ipv4Address>> list = ipv4_addresses(route.get());
  if (!list) return out;
  for (const auto& a : *list) {
    if (is_virtual_interface(a.label)) continue;
    std::uint32_t ip = a.address;
    if ((ip >> 24) == 127 || ip == 0 || (ip >> 16) == 0xA9FE || (ip & 0xFFC00000u) == 0x64400000u) continue;
    LanEntry e;
    e.ip = Ipv4{ip}.text();
    e.iface = a.label;
    e.mac = mac_of(route.get(), e.iface);
    e.prefix = static_cast<std::uint8_t>(a.prefix);
    out.push_back(std::move(e));
  }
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

namespace {

// The probe of the last second: this thread's copy, else the shared one,
// else a new one; none when it fails.
boost::asio::awaitable<std::shared_ptr<const Probe>> recent_probe(
    std::uint64_t& generation, const std::shared_ptr<screen::ComputerHelper>& computer) {
  // This thread's copy, while fresh, without the lock every worker takes:
  // the shared one was taken once already, so no first probe is awaited.
  if (auto& mine = info_cache(); mine.probe && std::chrono::steady_clock::now() - mine.probe_at < kProbeFresh) {
    generation = mine.probe_generation;
    co_return mine.probe;
  }
  for (;;) {
    std::shared_ptr<async::Event> first;
    {
      auto& c = probe_cache();
      std::lock_guard lock(c.mu);
      if (c.refreshing && !c.at) first = c.refreshed;
    }
    if (!first) break;
    co_await first->wait();
  }
  const auto now = std::chrono::steady_clock::now();
  std::shared_ptr<async::Event> refreshed;
  {
    auto& mine = info_cache();
    if (mine.probe && now - mine.probe_at < kProbeFresh) {
      generation = mine.probe_generation;
      co_return mine.probe;
    }
    auto& c = probe_cache();
    std::lock_guard lock(c.mu);
    if (c.at && now - *c.at < kProbeFresh) {
      // A copy of its own: each request takes a share of this thread's
      // copy, and a share of the one all threads hold is a counter update
      // that the processors pass between their caches.
      mine.probe = std::make_shared<const Probe>(*c.probe);
      mine.probe_generation = generation = c.generation;
      mine.probe_at = *c.at;
      co_return mine.probe;
    }
    if (c.refreshing && c.at) {
      generation = c.generation;
      co_return c.probe;
    }
    c.refreshing = true;
    c.refreshed = refreshed = std::make_shared<async::Event>();
  }
  std::shared_ptr<const Probe> taken;
  try {
    ProbeJob job;
    Probe p = co_await async::run_blocking(std::move(job));
    // Bounded, and empty when the screen cannot be read.
    p.displays = co_await screen::list_displays();
    // No display listed: none could be reached.
    screen::ComputerUseFacts facts =
        screen::info_capabilities(computer ? computer->supervisor() : nullptr, !p.displays.empty());
    p.computer_use.available = p.computer_use.agent_cursor = facts.available;
    p.computer_use.cursor_color = facts.cursor_color;
    taken = std::make_shared<const Probe>(std::move(p));
  } catch (...) {
  }
  {
    auto& c = probe_cache();
    std::lock_guard lock(c.mu);
    c.refreshing = false;
    c.refreshed.reset();
    if (taken) {
      c.at = std::chrono::steady_clock::now();
      c.probe = taken;
      generation = ++c.generation;
    }
  }
  refreshed->set();
  co_return taken;
}

}  // namespace

namespace detail {
std::uint64_t info_probes_taken() {
  auto& c = probe_cache();
  std::lock_guard lock(c.mu);
  return c.generation;
}
}  // namespace detail

boost::asio::awaitable<void> take_first_info_probe(std::shared_ptr<screen::ComputerHelper> computer) {
  std::uint64_t generation = 0;
  (void)co_await recent_probe(generation, std::move(computer));
}

boost::asio::awaitable<http::Response> info_handler(std::shared_ptr<state::DaemonState> state, state::Caller caller) {
  std::uint64_t generation = 0;
  std::shared_ptr<const Probe> probe = co_await recent_probe(generation, state->computer);
  // An answer without a probe (it failed) is neither kept nor taken from
  // the built ones.
  const bool keep = probe != nullptr;
  if (!probe) probe = std::make_shared<const Probe>();
  InfoInputs in;
  in.node_name = state->node_name;
  in.owner = state->owner_login;
  in.tailnet = state->tailnet_address;
  in.computer_helper = state->has_computer_helper;
  in.caller = std::move(caller.node);
  in.probe_generation = generation;
  in.kill_switch = state->kill_switch_engaged();
  auto up = std::chrono::steady_clock::now() - state->started_at;
  in.uptime_s = up.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(up).count();

  http::Response r;
  r.status = 200;
  r.headers.set("content-type", "application/json");
  r.extensions.insert(http::AuditNote{"info"});
  // The thread may have changed across the probe's wait: the cache is
  // looked up only now.
  auto& cache = info_cache();
  if (keep) {
    for (const auto& b : cache.built) {
      if (b && b->inputs == in) {
        r.shared_body = b->body;
        co_return r;
      }
    }
  }
  r.shared_body = std::make_shared<const std::string>(info_body(*state, in, *probe));
  if (keep) {
    cache.built[cache.next] = BuiltInfo{std::move(in), r.shared_body};
    cache.next = (cache.next + 1) % kBuiltAnswers;
  }
  co_return r;
}

}  // namespace j8::daemon::core

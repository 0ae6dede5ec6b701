/*
 * Announces this machine over mDNS and finds the roster's devices from their announcements. start
 * binds the socket and gives a Loop to a thread, whose run method sends, receives and keeps the
 * timers. Incoming responses go through take, which gathers records by name until an instance is
 * complete, then recognise matches its tag and store files the result in `found`. That map is
 * shared with callers under `mu`; what the browse has heard and the announcement state belong to
 * the loop thread, and the two atomics carry requests to it. Lookups by device combine `found`
 * with the remembered addresses.
 */
#include "j8/daemon/connect/discovery.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/fd.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/connect/discovery_files.hpp"
#include "j8/daemon/connect/mdns_wire.hpp"
#include "j8/daemon/connect/log_target.hpp"
#include "remote/shared/j8-connect/lan_addresses.hpp"

namespace j8::daemon::connect {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
constexpr std::uint32_t kGroup = 0xe00000fb;  // 224.0.0.251
constexpr std::uint16_t kMdnsPort = 5353;
constexpr std::size_t kMaxAddresses = 8;
constexpr std::size_t kMaxCache = 256;

std::uint64_t system_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// Eight random bytes give 16 hex digits, so the names made from them are new at each start and
// carry nothing about the device.
std::string random_hex16() {
  std::array<std::uint8_t, 8> b{};
  crypto::random_bytes(b);
  return crypto::hex_encode(b);
}

// The first entry beginning with "t=" decides: if it is malformed the result is nothing, even when
// a good one follows. 32 hex digits make the 16 tag bytes.
std::optional<MdnsTag> decode_tag(const std::vector<std::string>& txt) {
  for (const auto& entry : txt) {
    if (!entry.starts_with("t=")) continue;
    std::string_view v = std::string_view(entry).substr(2);
    if (v.size() != 32) return std::nullopt;
    auto bytes = crypto::hex_decode(v);
    if (!bytes || bytes->size() != 16) return std::nullopt;
    MdnsTag t{};
    std::copy(bytes->begin(), bytes->end(), t.begin());
    return t;
  }
  return std::nullopt;
}

}  // namespace

MdnsTag device_mdns_tag(const crypto::Key32& key, std::uint64_t hour) {
  std::array<std::uint8_t, 18> msg{};
  std::memcpy(msg.data(), "j8-mdns-v1", 10);
  // Most significant byte first: hour 0x0102 puts 0x01 in msg[16] and 0x02 in msg[17], with zeros
  // in msg[10] to msg[15].
  for (int i = 0; i < 8; ++i) msg[10 + i] = static_cast<std::uint8_t>(hour >> (56 - 8 * i));
  auto mac = crypto::hmac_sha256(key, msg);
  MdnsTag t{};
  std::copy(mac.begin(), mac.begin() + 16, t.begin());
  return t;
}

std::string ipv4_text(std::uint32_t addr) {
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 255, (addr >> 8) & 255, addr & 255);
}

// A tag cannot be turned back into a key, so the tag of each roster key is computed and compared
// until one fits.
std::optional<FoundRecord> LanDiscovery::recognise(const AccountRoster& roster, const std::optional<crypto::Key32>& own_key,
                                                   std::uint64_t hour, const std::vector<std::string>& txt,
                                                   std::uint16_t port, const std::vector<std::uint32_t>& addresses) {
  auto tag = decode_tag(txt);
  if (!tag || port == 0) return std::nullopt;
  std::optional<RosterPeer> match;
  for (const auto& p : roster.sorted_entries()) {
    // The neighbouring hours allow for clocks that disagree and for an announcement heard just
    // after the hour turned: at hour 5 the tags of 4, 5 and 6 are tried. Hour 0 is repeated
    // because subtracting 1 would wrap.
    for (std::uint64_t h : {hour == 0 ? 0 : hour - 1, hour, hour + 1}) {
      if (device_mdns_tag(p.key, h) == *tag) {
        match = p;
        break;
      }
    }
    if (match) break;
  }
  // This machine's own key may be in the roster too, and it must not find itself.
  if (!match || (own_key && match->key == *own_key)) return std::nullopt;
  FoundRecord rec{match->id, {}, Clock::now()};
  for (auto a : addresses) {
    if (!j8::connect::is_private_ipv4(a)) continue;
    std::pair<std::uint32_t, std::uint16_t> entry{a, port};
    if (std::find(rec.addresses.begin(), rec.addresses.end(), entry) != rec.addresses.end()) continue;
    rec.addresses.push_back(entry);
    if (rec.addresses.size() == kMaxAddresses) break;
  }
  // A returned record therefore has at least one address, which store relies on when it logs the
  // first.
  if (rec.addresses.empty()) return std::nullopt;
  return rec;
}

// Lives on the heap behind LanDiscovery::loop_, so the pointer the thread holds stays valid until
// the destructor has joined it.
struct LanDiscovery::Loop {
  Options opt;
  std::unique_ptr<RememberedAddrs> remembered;
  fs::Fd fd;
  std::atomic<bool> stop{false};
  // Requests made before the loop looks again merge into one.
  std::atomic<bool> refresh{false};
  std::string instance;  // full name, without the trailing dot
  std::string host;
  // Guards `found` alone; the maps below are touched only by the loop thread.
  mutable std::mutex mu;
  std::map<std::string, FoundRecord> found;

  // What the browse has heard, by instance and by host name.
  struct Heard {
    std::uint16_t port = 0;
    std::string host;
    std::vector<std::string> txt;
  };
  std::map<std::string, Heard> heard;
  std::map<std::string, std::vector<std::uint32_t>> hosts;

  // The hour and addresses last announced. own_records builds from these and not from current
  // values, so a goodbye withdraws exactly what was sent.
  std::optional<std::pair<std::uint64_t, std::vector<std::uint32_t>>> last_state;
  // True while an announcement stands, which is when questions are answered and a goodbye is due.
  bool registered = false;

  // Whole hours, rounded down: 7199 seconds is hour 1 and 7200 is hour 2.
  std::uint64_t hour() const { return (opt.clock ? opt.clock() : system_seconds()) / 3600; }

  // Multicast leaves by one interface at a time, so the outgoing interface is set before each
  // send. Results are not checked, so a failure on one interface does not stop the others.
  void send(const std::vector<std::uint8_t>& packet) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kMdnsPort);
    to.sin_addr.s_addr = htonl(kGroup);
    for (auto a : j8::connect::lan_ipv4_addresses(opt.interfaces)) {
      in_addr ifa{htonl(a)};
      ::setsockopt(fd.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifa, sizeof ifa);
      ::sendto(fd.get(), packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }

  // Repeated before each announcement, so an interface that gained its address after the start is
  // joined as well.
  void join_groups() {
    for (auto a : j8::connect::lan_ipv4_addresses(opt.interfaces)) {
      ip_mreq m{};
      m.imr_multiaddr.s_addr = htonl(kGroup);
      m.imr_interface.s_addr = htonl(a);
      ::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);  // EADDRINUSE once joined
    }
  }

  // The records form a chain: the service names the instance, the instance names host and port,
  // the host names the addresses. Zero lifetimes turn the same set into a goodbye. With nothing to
  // announce the list is empty.
  std::vector<mdns::Record> own_records(std::uint32_t ttl_host, std::uint32_t ttl_other) const {
    std::vector<mdns::Record> r;
    if (!last_state || last_state->second.empty() || !opt.announce_port || !opt.own_key) return r;
    auto tag = device_mdns_tag(*opt.own_key, last_state->first);
    mdns::Record ptr{std::string(kMdnsService), mdns::kTypePtr, ttl_other, instance, 0, {}, std::nullopt};
    mdns::Record srv{instance, mdns::kTypeSrv, ttl_host, host, *opt.announce_port, {}, std::nullopt};
    mdns::Record txt{instance, mdns::kTypeTxt, ttl_other, {}, 0, {"t=" + crypto::hex_encode(tag)}, std::nullopt};
    r = {ptr, srv, txt};
    for (auto a : last_state->second) r.push_back(mdns::Record{host, mdns::kTypeA, ttl_host, {}, 0, {}, a});
    return r;
  }

  // Unless forced, sends only when the hour, and with it the tag, or the address list has changed.
  void announce_step(bool forced) {
    if (!opt.announce_port || !opt.own_key) return;
    auto h = hour();
    auto addrs = j8::connect::lan_ipv4_addresses(opt.interfaces);
    // Also keeps the next line from reading an empty last_state.
    if (!last_state) forced = true;
    if (!forced && last_state->first == h && last_state->second == addrs) return;
    // Must come before last_state is replaced, or the goodbye would name the new addresses and
    // leave the old ones standing.
    if (registered) {
      send(mdns::encode_response(own_records(0, 0)));  // goodbye
      registered = false;
    }
    join_groups();
    last_state = std::make_pair(h, addrs);
    // The empty list stays in last_state, so the first address to appear counts as a change and is
    // announced.
    if (addrs.empty()) return;
    // The usual mDNS lifetimes: 120 seconds for records that depend on the host, 4500 for the
    // others.
    send(mdns::encode_response(own_records(120, 4500)));
    registered = true;
  }

  void browse() { send(mdns::encode_query(std::string(kMdnsService), mdns::kTypePtr)); }

  // One reply carries the full record set, so the first matching question is enough.
  void answer(const mdns::Message& m) {
    if (!registered) return;
    for (const auto& q : m.questions) {
      if (q.name == kMdnsService || q.name == instance || q.name == host) {
        send(mdns::encode_response(own_records(120, 4500)));
        return;
      }
    }
  }

  void store(const std::string& name, FoundRecord rec) {
    std::lock_guard lock(mu);
    // Worked out before the assignment below, so a repeated announcement with the same addresses
    // updates the record without another log line.
    bool fresh = !found.contains(name) || found[name].addresses != rec.addresses;
    // A full cache turns away new names but still updates known ones.
    if (found.size() >= kMaxCache && !found.contains(name)) return;
    found[name] = std::move(rec);
    if (fresh) {
      log::info(kLog, "direct discovery: found device {} at {}", found[name].device_id.substr(0, 8),
                ipv4_text(found[name].addresses.front().first));
    }
  }

  // Works in two passes: first all records are gathered, then the touched instances are resolved.
  // The parts may come in separate packets, but SRV and TXT count only once a PTR has named their
  // instance, earlier in the message or before it.
  void take(const mdns::Message& m) {
    std::set<std::string> touched;
    std::map<std::string, std::vector<std::uint32_t>> fresh;
    for (const auto& r : m.records) {
      if (r.type == mdns::kTypePtr && r.name == kMdnsService) {
        // Multicast loopback brings this machine's own announcements back.
        if (r.target == instance) continue;
        // Lifetime zero is a goodbye: the instance is dropped at once.
        if (r.ttl == 0) {
          heard.erase(r.target);
          std::lock_guard lock(mu);
          found.erase(r.target);
          continue;
        }
        if (heard.size() < kMaxCache) heard[r.target];
        touched.insert(r.target);
      } else if (r.type == mdns::kTypeSrv && heard.contains(r.name)) {
        heard[r.name].port = r.port;
        heard[r.name].host = r.target;
        touched.insert(r.name);
      } else if (r.type == mdns::kTypeTxt && heard.contains(r.name)) {
        heard[r.name].txt = r.txt;
        touched.insert(r.name);
      } else if (r.type == mdns::kTypeA && r.ipv4 && r.name != host && r.ttl > 0) {
        // Collected apart from `hosts`, so the new list can replace the old one whole instead of
        // growing it.
        auto& list = fresh[r.name];
        if (std::find(list.begin(), list.end(), *r.ipv4) == list.end() && list.size() < 16) list.push_back(*r.ipv4);
      }
    }
    // A host's addresses in one answer replace what was heard before: a
    // peer whose address changed is found at its new one.
    if (hosts.size() + fresh.size() > kMaxCache) hosts.clear();
    for (auto& [name, list] : fresh) {
      hosts[name] = std::move(list);
      // Instances on this host are resolved again even if the message held no SRV or TXT for them.
      // The loop's `instance` hides the member of that name.
      for (const auto& [instance, h] : heard) {
        if (h.host == name) touched.insert(instance);
      }
    }
    for (const auto& name : touched) {
      auto& h = heard[name];
      // Something is still missing, so everything known about the name is asked for; the answer
      // comes back through this method in a later message.
      if (h.port == 0 || h.txt.empty() || h.host.empty() || !hosts.contains(h.host)) {
        send(mdns::encode_query(name, mdns::kTypeAny));
        continue;
      }
      if (auto rec = recognise(*opt.roster, opt.own_key, hour(), h.txt, h.port, hosts[h.host])) store(name, *rec);
    }
  }

  void run() {
    ::pthread_setname_np(::pthread_self(), "j8-direct-mdns");
    auto browse_started = Clock::now();
    auto last_announce = Clock::now();
    bool first = true;
    join_groups();
    browse();
    std::vector<std::uint8_t> buf(mdns::kMaxPacket);
    while (!stop.load()) {
      pollfd p{fd.get(), POLLIN, 0};
      // The 500 ms limit bounds how long a stop or refresh waits on a quiet network.
      if (::poll(&p, 1, 500) > 0) {
        ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
        if (n > 0) {
          // Packets that do not decode are dropped.
          if (auto m = mdns::decode(std::span(buf.data(), static_cast<std::size_t>(n)))) {
            if (m->response) {
              take(*m);
            } else {
              answer(*m);
            }
          }
        }
      }
      // Reads and clears in one step, so a refresh asked for during this turn is kept for the
      // next.
      bool refreshing = refresh.exchange(false);
      if (refreshing || Clock::now() - browse_started >= 150s) {
        browse();
        browse_started = Clock::now();
      }
      // The first turn forces the announcement, and a refresh repeats it even if nothing changed.
      if (refreshing || first) {
        announce_step(true);
        last_announce = Clock::now();
        first = false;
      } else if (Clock::now() - last_announce >= 30s) {
        // Only a check for a new hour or changed addresses; usually nothing is sent.
        announce_step(false);
        last_announce = Clock::now();
      }
    }
    // Without this goodbye, others could keep the instance until its lifetime ran out.
    if (registered) send(mdns::encode_response(own_records(0, 0)));
  }
};

// The thread starts last, after the bind has succeeded, so a failure returns its text with no
// thread to stop.
std::variant<std::unique_ptr<LanDiscovery>, std::string> LanDiscovery::start(Options options) {
  auto loop = std::make_unique<Loop>();
  loop->opt = std::move(options);
  loop->instance = fmt::format("j8-{}.{}", random_hex16(), kMdnsService);
  loop->host = fmt::format("j8-{}.local", random_hex16());
  loop->fd.reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  // Reads errno, so it must be called straight after the call that failed.
  auto fail = [](std::string_view what) {
    return fmt::format("direct discovery: cannot browse: {}: {}", what, std::strerror(errno));
  };
  if (!loop->fd) return fail("socket");
  // Both options must be set before the bind; they let this socket share port 5353 with another
  // mDNS program that allows it.
  int one = 1;
  ::setsockopt(loop->fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ::setsockopt(loop->fd.get(), SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Loopback lets other programs on this machine hear the announcements; take filters out our own.
  unsigned char ttl = 255, loopback = 1;
  ::setsockopt(loop->fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  ::setsockopt(loop->fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loopback, sizeof loopback);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kMdnsPort);
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(loop->fd.get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) return fail("bind 5353");
  if (loop->opt.data_dir) loop->remembered = std::make_unique<RememberedAddrs>(remembered_addrs_path(*loop->opt.data_dir));
  std::unique_ptr<LanDiscovery> d(new LanDiscovery());
  d->loop_ = std::move(loop);
  d->thread_ = std::thread([l = d->loop_.get()] { l->run(); });
  return d;
}

// The join must finish before loop_ is destroyed, as the thread uses it through a raw pointer.
// This can block for about one poll timeout.
LanDiscovery::~LanDiscovery() {
  if (loop_) loop_->stop = true;
  if (thread_.joinable()) thread_.join();
}

void LanDiscovery::refresh() { loop_->refresh = true; }

std::vector<std::pair<std::string, FoundRecord>> LanDiscovery::found() const {
  std::lock_guard lock(loop_->mu);
  return {loop_->found.begin(), loop_->found.end()};
}

// A device that restarted may be listed under several instance names, so the record seen last
// wins.
std::optional<FoundRecord> LanDiscovery::presence(const std::string& device_id) const {
  std::optional<FoundRecord> best;
  {
    std::lock_guard lock(loop_->mu);
    for (const auto& [name, rec] : loop_->found) {
      if (rec.device_id == device_id && (!best || rec.seen > best->seen)) best = rec;
    }
  }
  if (!best && loop_->remembered) {
    auto addrs = loop_->remembered->addrs(device_id);
    // The default time point marks a remembered address as not heard in this run.
    if (!addrs.empty()) best = FoundRecord{device_id, {addrs.front()}, Clock::time_point{}};
  }
  return best;
}

// Stamped with wall-clock time, because steady-clock values mean nothing after a restart.
void LanDiscovery::remember(const std::string& device_id, std::pair<std::uint32_t, std::uint16_t> addr) {
  if (loop_->remembered) loop_->remembered->remember(device_id, addr, system_seconds());
}

// Duplicates keep their first place: remembered A with found A and B gives A, B.
std::vector<std::pair<std::uint32_t, std::uint16_t>> LanDiscovery::candidate_addresses(const std::string& device_id) const {
  std::vector<std::pair<std::uint32_t, std::uint16_t>> out;
  if (loop_->remembered) out = loop_->remembered->addrs(device_id);
  std::lock_guard lock(loop_->mu);
  for (const auto& [name, rec] : loop_->found) {
    if (rec.device_id != device_id) continue;
    for (const auto& a : rec.addresses) {
      if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
    }
  }
  return out;
}

}  // namespace j8::daemon::connect

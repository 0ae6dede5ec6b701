// LAN discovery: the tag rule, which announcements become found records,
// the packet codec, and our loop against python3-zeroconf across a veth
// pair between two network namespaces (as root).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sched.h>
#include <unistd.h>

#include <thread>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/connect/discovery.hpp"
#include "j8/daemon/connect/discovery_files.hpp"
#include "j8/daemon/connect/mdns_wire.hpp"

namespace j8::daemon::connect {
namespace {

using namespace std::chrono_literals;

// Fills the whole key with one byte, so different arguments give different keys and tests can name
// them by number.
crypto::Key32 key(std::uint8_t b) {
  crypto::Key32 k{};
  k.fill(b);
  return k;
}

// Builds the text entry of an announcement: "t=" and 32 hex digits for the 16-byte tag, 34
// characters in all.
std::string tag_txt(const crypto::Key32& k, std::uint64_t hour) { return "t=" + crypto::hex_encode(device_mdns_tag(k, hour)); }

constexpr std::uint32_t ip(int a, int b, int c, int d) {
  return std::uint32_t(a) << 24 | std::uint32_t(b) << 16 | std::uint32_t(c) << 8 | std::uint32_t(d);
}

TEST(MdnsTag, HourZeroIsTheHmacOfTheLabelAndEightZeroBytes) {
  // The zeros are added with an explicit count, since a literal would end at the first of them.
  // The message is 18 bytes long: ten of label and eight for the hour.
  std::string msg = "j8-mdns-v1" + std::string(8, '\0');
  auto k = key(7);
  auto mac = crypto::hmac_sha256(k, crypto::as_bytes(msg));
  // The tag is the first half of the 32-byte HMAC, so 16 bytes are compared.
  EXPECT_TRUE(std::equal(mac.begin(), mac.begin() + 16, device_mdns_tag(k, 0).begin()));
  EXPECT_NE(device_mdns_tag(k, 1), device_mdns_tag(k, 0));
}

// recognise gets the hour as an argument, so the table needs no clock. A tag matches one hour
// either way, which tolerates clocks that differ a little, and two hours off is refused. Duplicate
// addresses are merged, twelve are cut to eight, and a public address alone does not make a
// device.
TEST(LanDiscoveryTest, WhichAnnouncementsAreDevices) {
  AccountRoster roster(std::chrono::seconds(3600));
  // This machine is listed too, under key(2). The "own key" case would otherwise be refused as
  // unknown and say nothing about recognising oneself.
  roster.replace({{"peer", "mac", "macos", key(1)}, {"me", "pc", "linux", key(2)}}, AccountRoster::Clock::now());
  const std::uint64_t h = 500000;
  std::vector<std::uint32_t> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back(ip(192, 168, 1, i));
  std::string upper = tag_txt(key(1), h);
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The loop has also turned the leading "t" into "T". It is put back so that the case varies the
  // hex digits and not the name of the entry.
  upper[0] = 't';
  // 33 characters of the entry are "t=" and 31 digits, one short of a full tag. Cases without a
  // device leave count at 0, which is then not compared.
  struct Case {
    std::string name;
    std::vector<std::string> txt;
    std::uint16_t port;
    std::vector<std::uint32_t> addrs;
    std::optional<std::string> device;
    std::size_t count = 0;
  } cases[] = {
      {"current hour", {tag_txt(key(1), h)}, 7316, {ip(10, 0, 0, 2)}, "peer", 1},
      {"previous hour", {tag_txt(key(1), h - 1)}, 7316, {ip(10, 0, 0, 2)}, "peer", 1},
      {"next hour", {tag_txt(key(1), h + 1)}, 7316, {ip(10, 0, 0, 2)}, "peer", 1},
      {"two hours off", {tag_txt(key(1), h + 2)}, 7316, {ip(10, 0, 0, 2)}, std::nullopt},
      {"upper-case hex", {upper}, 7316, {ip(10, 0, 0, 2)}, "peer", 1},
      {"31 digits", {tag_txt(key(1), h).substr(0, 33)}, 7316, {ip(10, 0, 0, 2)}, std::nullopt},
      {"not hex", {"t=" + std::string(32, 'g')}, 7316, {ip(10, 0, 0, 2)}, std::nullopt},
      {"port 0", {tag_txt(key(1), h)}, 0, {ip(10, 0, 0, 2)}, std::nullopt},
      {"own key", {tag_txt(key(2), h)}, 7316, {ip(10, 0, 0, 2)}, std::nullopt},
      {"unknown key", {tag_txt(key(3), h)}, 7316, {ip(10, 0, 0, 2)}, std::nullopt},
      {"public address only", {tag_txt(key(1), h)}, 7316, {ip(8, 8, 8, 8)}, std::nullopt},
      {"twelve addresses", {tag_txt(key(1), h)}, 7316, twelve, "peer", 8},
      {"a duplicate address", {tag_txt(key(1), h)}, 7316, {ip(172, 16, 0, 1), ip(172, 16, 0, 1)}, "peer", 1},
  };
  for (const auto& c : cases) {
    auto got = LanDiscovery::recognise(roster, key(2), h, c.txt, c.port, c.addrs);
    // Stops at a mismatch because the result and the expected id are dereferenced below.
    ASSERT_EQ(got.has_value(), c.device.has_value()) << c.name;
    if (!got) continue;
    EXPECT_EQ(got->device_id, *c.device) << c.name;
    EXPECT_EQ(got->addresses.size(), c.count) << c.name;
  }
}

TEST(MdnsWire, RoundTripAndMalformedPackets) {
  // One record of each type used in an announcement, in an order the decoder has to keep: the
  // service name leads to the instance, the instance to host and port, and the host to its
  // address.
  std::vector<mdns::Record> records = {
      {"_j8._tcp.local", mdns::kTypePtr, 4500, "j8-a._j8._tcp.local", 0, {}, std::nullopt},
      {"j8-a._j8._tcp.local", mdns::kTypeSrv, 120, "j8-h.local", 7316, {}, std::nullopt},
      {"j8-a._j8._tcp.local", mdns::kTypeTxt, 4500, {}, 0, {"t=00"}, std::nullopt},
      {"j8-h.local", mdns::kTypeA, 120, {}, 0, {}, ip(10, 1, 2, 3)},
  };
  auto m = mdns::decode(mdns::encode_response(records));
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->response);
  ASSERT_EQ(m->records.size(), 4u);
  EXPECT_EQ(m->records[0].target, "j8-a._j8._tcp.local");
  EXPECT_EQ(m->records[1].port, 7316);
  EXPECT_EQ(m->records[2].txt, std::vector<std::string>{"t=00"});
  EXPECT_EQ(m->records[3].ipv4, ip(10, 1, 2, 3));

  auto q = mdns::encode_query("_j8._tcp.local", mdns::kTypePtr);
  // A name that begins with 0xc0 is a pointer to an offset in the packet. The header takes 12
  // bytes, so this pointer at offset 12 refers to itself, and following it would never end.
  std::vector<std::uint8_t> loop = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 12, 0, 12, 0, 1};
  // Offset 14 lies just behind the pointer. Accepting jumps that go backwards and no others means
  // that a name is always resolved in a finite number of steps.
  std::vector<std::uint8_t> forward = {0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0xc0, 14, 0, 12, 0, 1};
  auto truncated = q;
  // A question ends with two bytes of type and two of class, so cutting three leaves the last
  // field incomplete.
  truncated.resize(truncated.size() - 3);
  EXPECT_TRUE(mdns::decode(q));
  EXPECT_FALSE(mdns::decode(loop)) << "a pointer to itself";
  EXPECT_FALSE(mdns::decode(forward)) << "a pointer forwards";
  EXPECT_FALSE(mdns::decode(truncated));
  // The header announces 65535 questions and nothing follows, so the count must not be believed
  // without checking the remaining length.
  EXPECT_FALSE(mdns::decode(std::vector<std::uint8_t>{0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0, 0, 0}));
}

// Two namespaces joined by a veth pair; ours runs the loop, the other
// python3-zeroconf.
class Namespaces {
 public:
  // Names and subnet derive from the process id so that parallel runs seldom meet: id 1234 gives
  // 10.77.234. Namespaces left under the same names are deleted first, and that result is ignored
  // because normally there are none.
  Namespaces() {
    auto tag = std::to_string(::getpid() % 100000);
    ours_ = "j8md-a-" + tag, theirs_ = "j8md-b-" + tag;
    net_ = "10.77." + std::to_string(::getpid() % 250) + ".";
    for (auto& n : {ours_, theirs_}) run({"ip", "netns", "del", n});
    // The chain stops at the first command that fails and leaves ok_ false. The order matters:
    // namespaces before the link between them, and interfaces up before routes through them. The
    // far side has .2 and .3 from the start, so the peer can change its address later. The
    // multicast route is needed because these namespaces have no default route.
    ok_ = run({"ip", "netns", "add", ours_}) && run({"ip", "netns", "add", theirs_}) &&
          run({"ip", "-n", ours_, "link", "add", "md0", "type", "veth", "peer", "name", "md1", "netns", theirs_}) &&
          run({"ip", "-n", ours_, "addr", "add", net_ + "1/24", "dev", "md0"}) &&
          run({"ip", "-n", theirs_, "addr", "add", net_ + "2/24", "dev", "md1"}) &&
          run({"ip", "-n", theirs_, "addr", "add", net_ + "3/24", "dev", "md1"}) &&
          run({"ip", "-n", ours_, "link", "set", "md0", "up", "multicast", "on"}) &&
          run({"ip", "-n", theirs_, "link", "set", "md1", "up", "multicast", "on"}) &&
          run({"ip", "-n", ours_, "link", "set", "lo", "up"}) && run({"ip", "-n", theirs_, "link", "set", "lo", "up"}) &&
          run({"ip", "-n", ours_, "route", "add", "224.0.0.0/4", "dev", "md0"}) &&
          run({"ip", "-n", theirs_, "route", "add", "224.0.0.0/4", "dev", "md1"});
  }
  // Also runs when an assertion leaves the test early. Deleting the namespaces takes the veth pair
  // with them.
  ~Namespaces() {
    for (auto& n : {ours_, theirs_}) run({"ip", "netns", "del", n});
  }
  bool ok() const { return ok_; }
  const std::string& ours() const { return ours_; }
  const std::string& theirs() const { return theirs_; }
  const std::string& net() const { return net_; }
  // True for exit code 0. The arguments go to the program as a list, without a shell in between.
  static bool run(std::vector<std::string> argv) {
    process::CaptureOptions o;
    o.timeout = 30s;
    return process::run_capture(argv, o).status.code == 0;
  }

 private:
  std::string ours_, theirs_, net_;
  bool ok_ = false;
};

// Announces the peer's tag at .2 for 4 s, then at .3 (its address changed),
// and prints the tags of every _j8._tcp service it sees.
constexpr const char* kZeroconfPeer = R"PY(
import socket, sys, time
from zeroconf import Zeroconf, ServiceInfo, ServiceBrowser
tag, net = sys.argv[1], sys.argv[2]
zc = Zeroconf(interfaces=[net + "2", net + "3"])
class L:
    def add_service(self, z, t, n):
        i = z.get_service_info(t, n, 3000)
        if i and i.properties.get(b"t"):
            print("seen", i.properties[b"t"].decode(), i.port, flush=True)
    def update_service(self, z, t, n): self.add_service(z, t, n)
    def remove_service(self, z, t, n): pass
ServiceBrowser(zc, "_j8._tcp.local.", L())
def info(addr):
    return ServiceInfo("_j8._tcp.local.", "peer-x._j8._tcp.local.", addresses=[socket.inet_aton(addr)],
                       port=7400, properties={"t": tag}, server="peer-x.local.")
first = info(net + "2")
zc.register_service(first)
time.sleep(6)
zc.unregister_service(first)
zc.register_service(info(net + "3"))
time.sleep(8)
zc.close()
)PY";

// Checks both directions in one run: our loop has to find the Python peer and follow it to its new
// address, and the peer has to print our tag. The thread collects the addresses, then the script's
// output is read and both are judged.
TEST(LanDiscoveryTest, FindsAndIsFoundByZeroconfAcrossAVethPair) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  Namespaces ns;
  ASSERT_TRUE(ns.ok());
  // The script gets a tag for this one hour. If the hour turns during the test, our side still
  // recognises it as the previous one.
  const std::uint64_t hour = static_cast<std::uint64_t>(std::time(nullptr)) / 3600;
  auto roster = std::make_shared<AccountRoster>(std::chrono::seconds(3600));
  roster->replace({{"peer-device", "mac", "macos", key(1)}, {"me", "pc", "linux", key(2)}}, AccountRoster::Clock::now());

  process::SpawnOptions py;
  py.argv = {"ip", "netns", "exec", ns.theirs(), "/usr/bin/python3", "-c", kZeroconfPeer,
             crypto::hex_encode(device_mdns_tag(key(1), hour)), ns.net()};
  py.out = process::Stdio::Pipe;
  auto child = process::spawn(py);

  std::vector<std::string> seen_at;
  // setns moves just the calling thread into the namespace, so the loop is started from a thread
  // of its own and the rest of the test stays outside. An ASSERT in here leaves the lambda, not
  // the test; seen_at then stays empty and fails the check after the join.
  std::thread in_ns([&] {
    int fd = ::open(("/run/netns/" + ns.ours()).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::setns(fd, CLONE_NEWNET), 0);
    ::close(fd);
    LanDiscovery::Options o;
    o.roster = roster;
    o.own_key = key(2);
    o.announce_port = 7316;
    auto started = LanDiscovery::start(std::move(o));
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LanDiscovery>>(started)) << std::get<std::string>(started);
    auto& d = std::get<std::unique_ptr<LanDiscovery>>(started);
    // 200 rounds of 100 ms make about 20 s, longer than the script's 6 s at .2 and 8 s at .3
    // together.
    for (int i = 0; i < 200; ++i) {
      if (auto p = d->presence("peer-device")) {
        auto at = ipv4_text(p->addresses.front().first);
        // Records changes rather than polls, so the usual result is two entries, .2 and then .3,
        // however often each was seen.
        if (seen_at.empty() || seen_at.back() != at) seen_at.push_back(at);
        if (at == ns.net() + "3") break;
      }
      std::this_thread::sleep_for(100ms);
    }
  });
  // After the join seen_at belongs to this thread alone, which is why it needs no lock.
  in_ns.join();
  std::string out;
  char buf[4096];
  // Reads until the script closes its output by ending, and waits for it afterwards. Waiting first
  // could hang if the script filled the pipe.
  for (ssize_t n; (n = ::read(child.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  child.wait();
  ASSERT_FALSE(seen_at.empty()) << "zeroconf's announcement was not recognised";
  EXPECT_EQ(seen_at.front(), ns.net() + "2");
  EXPECT_EQ(seen_at.back(), ns.net() + "3") << "the peer's new address was not found";
  // Looks for one line in the output, because the browser may print the peer's own service too,
  // with port 7400.
  EXPECT_NE(out.find("seen " + crypto::hex_encode(device_mdns_tag(key(2), hour)) + " 7316"), std::string::npos)
      << "zeroconf did not see our announcement: " << out;
}

}  // namespace
}  // namespace j8::daemon::connect

namespace j8::daemon::connect {
namespace {

// The first object goes out of scope and a new one reads the file, so the list must have been
// stored on disk. The latest address comes first: .3 was remembered at 12, .2 at 10.
TEST(DiscoveryFiles, RememberedAddressesAndTheBootstrapNeedPrivateFiles) {
  j8::fs::test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  auto addrs = dir / "direct-addrs.json";
  {
    RememberedAddrs r(addrs);
    r.remember("dev", *parse_socket_v4("10.0.0.2:7316"), 10);
    r.remember("dev", *parse_socket_v4("8.8.8.8:7316"), 11);  // public: ignored
    r.remember("dev", *parse_socket_v4("10.0.0.3:7316"), 12);
  }
  EXPECT_EQ(RememberedAddrs(addrs).addrs("dev"),
            (std::vector<SocketV4>{*parse_socket_v4("10.0.0.3:7316"), *parse_socket_v4("10.0.0.2:7316")}));
  Bootstrap b{"ed", "x", {"192.168.1.5:7316"}};
  write_direct_bootstrap(dir, b);
  EXPECT_EQ(read_direct_bootstrap(dir), b);

  // Another account may write them: neither is read.
  ::chmod(addrs.c_str(), 0666);
  ::chmod((dir / "direct-bootstrap.json").c_str(), 0666);
  // The contents are still valid, as the reads above showed; the file mode alone makes them count
  // as absent. The result is an empty list or no bootstrap, not an error.
  EXPECT_TRUE(RememberedAddrs(addrs).addrs("dev").empty());
  EXPECT_FALSE(read_direct_bootstrap(dir));
}

}  // namespace
}  // namespace j8::daemon::connect

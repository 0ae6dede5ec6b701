// LAN direct connections end to end, in a network namespace of the test's
// own with a veth pair: the machine's direct server in one process (its home
// socket attached through the direct relay, streams forwarded to a real
// HTTP server), the device's LanDialer in another. A peer outside the
// private ranges is dropped by the accept loop.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/async/async.hpp"
#include "base/process/process.hpp"
#include "remote/shared/j8-connect/blake2s.hpp"
#include "remote/shared/j8-connect/lan_listener.hpp"
#include "remote/shared/j8-connect/tests/test_util.hpp"

namespace j8::connect {
namespace {

using namespace std::chrono_literals;
using testing::binary_dir;
using testing::LineChild;

j8::process::CaptureResult run(std::vector<std::string> argv) {
  j8::process::CaptureOptions o;
  o.timeout = 60s;
  try {
    return j8::process::run_capture(argv, o);
  } catch (const j8::process::SpawnError& e) {
    j8::process::CaptureResult r;
    r.status.code = 127;
    r.err = e.what();
    return r;
  }
}

class Namespace {
 public:
  Namespace() : name_("j8lan" + std::to_string(::getpid())) {
    run({"ip", "netns", "del", name_});
    auto r = run({"ip", "netns", "add", name_});
    if (!r.status.success()) {
      error_ = "ip netns add: " + r.err;
      return;
    }
    created_ = true;
    for (std::vector<std::string> cmd : {
             std::vector<std::string>{"ip", "link", "set", "lo", "up"},
             {"ip", "link", "add", "tn0", "type", "veth", "peer", "name", "tn1"},
             {"ip", "link", "set", "tn0", "up"},
             {"ip", "link", "set", "tn1", "up"},
             {"ip", "addr", "add", "192.168.77.1/24", "dev", "tn0"},
             {"ip", "addr", "add", "192.168.77.2/24", "dev", "tn1"},
             {"ip", "addr", "add", "100.64.0.2/32", "dev", "tn1"},
         }) {
      auto c = run(in_ns(cmd));
      if (!c.status.success()) {
        error_ = cmd[1] + " " + cmd[2] + ": " + c.err;
        return;
      }
    }
  }
  ~Namespace() {
    if (created_) run({"ip", "netns", "del", name_});
  }
  const std::string& error() const { return error_; }
  std::vector<std::string> in_ns(std::vector<std::string> cmd) const {
    cmd.insert(cmd.begin(), {"/usr/bin/env", "ip", "netns", "exec", name_});
    return cmd;
  }

 private:
  std::string name_;
  bool created_ = false;
  std::string error_;
};

std::string node() { return binary_dir() + "/remote/shared/j8-connect/j8_connect_lan_node"; }

TEST(LanDirect, Mac1KeyAndTagSizes) {
  Key32 p{};
  p.fill(3);
  Bytes in = {'j', '8', '-', 'm', 'a', 'c', '1'};
  in.insert(in.end(), p.begin(), p.end());
  Key32 want;
  blake2s(want, {}, in);
  EXPECT_EQ(mac1_key_for(p), want);
}

TEST(LanDirect, InterfaceChecksAndPeerScreen) {
  namespace ip = boost::asio::ip;
  struct Case {
    LanCandidate c;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"eth0", ip::make_address_v4("192.168.1.20"), 7316, 24}, ""},
           {{"wg0", ip::make_address_v4("10.8.0.5"), 7316, 31}, "prefix /31 is not a subnet inside the private block of 10.8.0.5"},
           {{"eth1", ip::make_address_v4("172.32.0.1"), 7316, 24}, "172.32.0.1 is not an RFC1918 address"},
           {{"eth2", ip::make_address_v4("172.16.0.1"), 7316, 8}, "prefix /8 is not a subnet inside the private block of 172.16.0.1"},
           {{"eth3", ip::make_address_v4("192.168.1.20"), 0, 24}, "port 0"},
       }) {
    auto err = check_lan_interface(c.c);
    EXPECT_EQ(err.value_or(""), c.error) << c.c.name;
  }
  const auto net = ip::make_address_v4("192.168.1.20");
  EXPECT_TRUE(lan_peer_allowed(ip::make_address("192.168.1.99"), net, 24));
  EXPECT_FALSE(lan_peer_allowed(ip::make_address("192.168.2.7"), net, 24));
  EXPECT_FALSE(lan_peer_allowed(ip::make_address("fe80::1"), net, 0));
  EXPECT_TRUE(lan_peer_allowed(ip::make_address("8.8.8.8"), net, 0));
  EXPECT_TRUE(lan_peer_allowed(ip::make_address("192.168.1.20"), net, 32));
  EXPECT_FALSE(lan_peer_allowed(ip::make_address("192.168.1.21"), net, 32));
  EXPECT_FALSE(lan_peer_allowed(ip::make_address("192.168.1.20"), net, 33));

  auto a = [](const char* s) { return LanAddress{ip::make_address_v4(s), 7316}; };
  auto kept = lan_dial_addresses({a("192.168.1.20"), a("192.168.1.20"), a("8.8.8.8")});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].address.to_string(), "192.168.1.20");
}

TEST(LanDirect, DialerRefusals) {
  j8::async::Runtime rt;
  LanDialer d;
  d.machine = "m";
  d.addresses = [] { return std::vector<LanAddress>{{boost::asio::ip::make_address_v4("8.8.8.8"), 7316}}; };
  d.key_lookup = [](const std::string&) { return std::optional<Key32>(); };
  auto what = [&] {
    try {
      rt.block_on(d.connect(DialTarget{}));
    } catch (const ConnectError& e) {
      return e.text();
    }
    return std::string();
  };
  EXPECT_EQ(what(), "peer is not an approved device of this account");
  d.key_lookup = [](const std::string&) { return std::optional<Key32>(Key32{}); };
  EXPECT_EQ(what(), "network: no private address known for the machine");
}

TEST(LanDirect, HttpOverLanSessionAndOutsidePeerRefused) {
  Namespace ns;
  if (!ns.error().empty()) GTEST_SKIP() << "cannot make a network namespace: " << ns.error();
  auto dir = std::filesystem::temp_directory_path() / ("j8lan-www-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string body;
  for (int i = 0; i < 20000; ++i) body += "line " + std::to_string(i) + "\n";
  std::ofstream(dir / "hello.txt") << body;

  LineChild http(ns.in_ns({"/usr/bin/python3", "-u", "-c",
                           "import http.server, functools, sys\n"
                           "h = functools.partial(http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])\n"
                           "s = http.server.ThreadingHTTPServer(('127.0.0.1', 8000), h)\n"
                           "print('ready', flush=True)\n"
                           "s.serve_forever()\n",
                           dir.string()}));
  ASSERT_EQ(http.read_line(), "ready");
  LineChild machine(ns.in_ns({node(), "machine", "192.168.77.1", "24", "7316", "8000"}));
  ASSERT_EQ(machine.read_line(), "listening 192.168.77.1:7316");

  auto got = run(ns.in_ns({node(), "device", "192.168.77.1", "7316", "/hello.txt"}));
  ASSERT_TRUE(got.status.success()) << got.out << got.err;
  EXPECT_EQ(got.out.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << got.out.substr(0, 200);
  auto at = got.out.find("\r\n\r\n");
  ASSERT_NE(at, std::string::npos);
  EXPECT_EQ(got.out.substr(at + 4), body);

  // A peer from outside the private ranges is closed before it can send a frame.
  auto outside = run(ns.in_ns({"/usr/bin/python3", "-c",
                               "import socket\n"
                               "s = socket.socket(); s.bind(('100.64.0.2', 0)); s.settimeout(20)\n"
                               "s.connect(('192.168.77.1', 7316))\n"
                               "print('closed' if s.recv(1) == b'' else 'open')\n"}));
  EXPECT_EQ(outside.out, "closed\n") << outside.err;
  machine.write_line("stats");
  EXPECT_EQ(machine.read_line().rfind("refused 1 ", 0), 0u);

  // A private peer with a wrong tag is dropped at its first frame.
  auto wrong = run(ns.in_ns({"/usr/bin/python3", "-c",
                             "import socket, struct\n"
                             "s = socket.socket(); s.bind(('192.168.77.2', 0)); s.settimeout(20)\n"
                             "s.connect(('192.168.77.1', 7316))\n"
                             "frame = struct.pack('>IB', 1, 0) + bytes([1]) + bytes(162) + bytes(16)\n"
                             "s.sendall(struct.pack('>I', len(frame)) + frame)\n"
                             "print('closed' if s.recv(1) == b'' else 'open')\n"}));
  EXPECT_EQ(wrong.out, "closed\n") << wrong.err;
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace j8::connect

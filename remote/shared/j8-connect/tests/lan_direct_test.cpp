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
#include "base/async/tests/stopped_strand.hpp"
#include "base/crypto/blake2s.hpp"
#include "base/process/process.hpp"
#include "remote/shared/j8-connect/lan_direct.hpp"
#include "remote/shared/j8-connect/lan_listener.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"
#include "remote/shared/j8-connect/stream_link.hpp"
#include "remote/shared/j8-connect/tests/async_util.hpp"
#include "remote/shared/j8-connect/tests/test_util.hpp"

namespace j8::connect {
namespace {

using namespace std::chrono_literals;
using testing::lan_node;
using testing::LineChild;
using testing::transport_frame_bytes;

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

TEST(LanDirect, Mac1KeyAndTagSizes) {
  Key32 p{};
  p.fill(3);
  Bytes in = {'j', '8', '-', 'm', 'a', 'c', '1'};
  in.insert(in.end(), p.begin(), p.end());
  EXPECT_EQ(mac1_key_for(p), j8::crypto::blake2s_256(in));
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
  LineChild machine(ns.in_ns({lan_node(), "machine", "192.168.77.1", "24", "7316", "8000"}));
  ASSERT_EQ(machine.read_line(), "listening 192.168.77.1:7316");

  auto got = run(ns.in_ns({lan_node(), "device", "192.168.77.1", "7316", "/hello.txt"}));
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

// The home socket sends a connection far more frames than its queue holds
// while the device does not read (a burst within one session's window): once
// the device reads, every frame arrives, in order. Frames for a connection
// whose queue is full are held back, not dropped.
TEST(LanDirect, BurstBeyondTheConnectionQueueArrivesWhole) {
  j8::async::Runtime rt;
  rt.block_on([]() -> boost::asio::awaitable<void> {
    namespace asio = boost::asio;
    using asio::ip::tcp;
    auto ex = co_await asio::this_coro::executor;
    Key32 machine{};
    machine.fill(7);
    auto server = DirectServer::create(machine, DirectServerConfig{});
    auto home = server->attach_home(ex);
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    tcp::socket device(ex);
    device.open(tcp::v4());
    device.set_option(asio::socket_base::receive_buffer_size(4096));
    co_await device.async_connect(acc.local_endpoint(), asio::use_awaitable);
    auto accepted = co_await acc.async_accept(asio::use_awaitable);
    // Small kernel buffers, so that the connection's queue is what fills.
    accepted.set_option(asio::socket_base::send_buffer_size(16384));
    const auto peer = asio::ip::make_address_v4("192.168.7.2");
    auto permit = server->admit_lan_peer(peer);
    if (!permit) {
      ADD_FAILURE() << "not admitted";
      co_return;
    }
    asio::co_spawn(ex, serve_lan_connection(std::move(accepted), std::move(*permit), server, peer), asio::detached);

    Bytes init(163, 0);
    init[0] = static_cast<std::uint8_t>(MessageType::HandshakeInit);
    auto first = transport_frame_bytes(seal_handshake_frame(encode_frame(1, FrameKind::Data, init), server->mac1_key()));
    co_await asio::async_write(device, asio::buffer(first), asio::use_awaitable);
    // The home sees the hello, the connection's Open and the handshake.
    std::optional<std::uint32_t> channel;
    for (int i = 0; i < 3; ++i) {
      auto item = co_await home.receive();
      auto* f = item ? std::get_if<Bytes>(&*item) : nullptr;
      if (!f) break;
      if ((*f)[4] == static_cast<std::uint8_t>(FrameKind::Open)) channel = get_u32(f->data());
    }
    if (!channel) {
      ADD_FAILURE() << "no Open from the direct server";
      co_return;
    }
    co_await home.send(encode_frame(*channel, FrameKind::Ready, {}));
    constexpr std::uint32_t kFrames = 1'200;
    for (std::uint32_t i = 0; i < kFrames; ++i) {
      Bytes payload = testing::pattern(4'096, static_cast<int>(i));
      payload[0] = static_cast<std::uint8_t>(MessageType::Record);
      put_u32(payload.data() + 1, i);
      co_await home.send(encode_frame(*channel, FrameKind::Data, payload));
    }
    // Let the burst pile up before the device reads.
    co_await j8::async::sleep_for(500ms);
    TransportFrameReader reader([&device](std::span<std::uint8_t> out) -> asio::awaitable<std::size_t> {
      boost::system::error_code ec;
      auto n = co_await device.async_read_some(asio::buffer(out.data(), out.size()),
                                               asio::redirect_error(asio::use_awaitable, ec));
      co_return ec ? 0 : n;
    });
    std::uint32_t next = 0;
    while (next < kFrames) {
      auto f = co_await j8::async::with_timeout(30s, reader.next());
      if (!f) {
        ADD_FAILURE() << "only " << next << " of " << kFrames << " frames arrived";
        break;
      }
      auto* body = std::get_if<Bytes>(&*f);
      if (!body) continue;  // heartbeat
      if (body->size() != kFrameHeaderLen + 4'096 || get_u32(body->data() + kFrameHeaderLen + 1) != next) {
        ADD_FAILURE() << "frame " << next << " is not the one sent as " << next;
        break;
      }
      ++next;
    }
    server->shutdown();
  }());
}

// How a connection ends decides what it costs its address: a connection
// that got a handshake message to the home socket and then went away
// without a session is a failure (five block the address), one that closed
// within the quick-close time a quarter of one, and one refused for want of
// a token nothing.
TEST(LanDirect, WhatAConnectionsEndCostsItsAddress) {
  struct Case {
    std::string name;
    int connections;
    bool handshake;  // sends a tagged HandshakeInit before its FIN
    double burst;    // of the handshake bucket
    bool blocked;
  };
  for (const auto& c : std::vector<Case>{{"five forwarded handshakes, then FIN", 5, true, 32, true},
                                         {"four forwarded handshakes, then FIN", 4, true, 32, false},
                                         {"five handshakes refused for want of a token", 5, true, 0, false},
                                         {"twenty handshakes beyond the address's share", 20, true, 0, true},
                                         {"nineteen handshakes beyond the address's share", 19, true, 0, false},
                                         {"twenty quick closes", 20, false, 32, true},
                                         {"nineteen quick closes", 19, false, 32, false}}) {
    j8::async::Runtime rt;
    rt.block_on([&c]() -> boost::asio::awaitable<void> {
      namespace asio = boost::asio;
      using asio::ip::tcp;
      auto ex = co_await asio::this_coro::executor;
      Key32 machine{};
      machine.fill(9);
      DirectServerConfig cfg;
      cfg.handshake_burst = c.burst;
      cfg.quick_close = 30s;  // every close here is quick, however loaded the machine
      auto server = DirectServer::create(machine, cfg);
      auto home = server->attach_home(ex);
      tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
      const auto peer = asio::ip::make_address_v4("192.168.7.2");
      for (int i = 0; i < c.connections; ++i) {
        tcp::socket device(ex);
        co_await device.async_connect(acc.local_endpoint(), asio::use_awaitable);
        auto accepted = co_await acc.async_accept(asio::use_awaitable);
        auto permit = server->admit_lan_peer(peer);
        if (!permit) {
          ADD_FAILURE() << c.name << ": connection " << i << " not admitted";
          co_return;
        }
        asio::co_spawn(ex, serve_lan_connection(std::move(accepted), std::move(*permit), server, peer), asio::detached);
        if (c.handshake) {
          Bytes init = testing::pattern(163, i);  // junk, fresh on every connection
          init[0] = static_cast<std::uint8_t>(MessageType::HandshakeInit);
          auto frame =
              transport_frame_bytes(seal_handshake_frame(encode_frame(1, FrameKind::Data, init), server->mac1_key()));
          co_await asio::async_write(device, asio::buffer(frame), asio::use_awaitable);
        }
        device.shutdown(tcp::socket::shutdown_send);
        // The connection ends when the direct server has seen the FIN.
        for (int k = 0; k < 1'000 && server->connection_count() > 0; ++k) co_await j8::async::sleep_for(10ms);
        if (server->connection_count() > 0) {
          ADD_FAILURE() << c.name << ": connection " << i << " did not end";
          co_return;
        }
      }
      EXPECT_EQ(!server->admit_lan_peer(peer).has_value(), c.blocked) << c.name;
      server->shutdown();
    }());
  }
}

// Dropping a permit drops its connection's queue under the server's lock,
// which ends the connection task parked on it. With a stopped executor that
// task's frame is destroyed inline, and the permit it owns goes back to the
// same server: done under a plain lock, that hung.
TEST(LanDirect, TeardownWithAStoppedExecutorAndWaitersPendingDoesNotHang) {
  j8::async::Event never;
  Key32 machine{};
  machine.fill(7);
  for (int round = 0; round < 16; ++round) {
    auto server = DirectServer::create(machine, DirectServerConfig{});
    j8::async::testing::shut_down_with_waiters_parked([&](const auto& strand) {
      namespace asio = boost::asio;
      for (int i = 0; i < 4; ++i) {
        auto owner = server->admit_lan_peer(asio::ip::make_address_v4("192.168.7." + std::to_string(2 * i + 2)));
        auto reader = server->admit_lan_peer(asio::ip::make_address_v4("192.168.7." + std::to_string(2 * i + 3)));
        ASSERT_TRUE(owner && reader);
        auto items = std::make_shared<j8::async::Channel<LanOutItem>>(kLanOutQueue);
        auto* queue = items.get();
        server->register_lan_channel(*owner, LanOutQueue{std::move(items), Waker::create(strand)});
        asio::co_spawn(strand, [](LanPermit p, j8::async::Event& never) -> asio::awaitable<void> {
          co_await never.wait();
        }(std::move(*owner), never), asio::detached);
        asio::co_spawn(strand, [](LanPermit p, j8::async::Channel<LanOutItem>* q) -> asio::awaitable<void> {
          co_await q->receive();
        }(std::move(*reader), queue), asio::detached);
      }
    });
    EXPECT_EQ(server->connection_count(), 0u);
  }
}

}  // namespace
}  // namespace j8::connect

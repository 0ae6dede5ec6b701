// The core end to end: a client end and a machine end over the stand-in
// relay (with loss, reordering and cut links) and over a LAN link to a
// machine in another process.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.hpp"
#include "remote/shared/j8-connect/relay_transport.hpp"
#include "remote/shared/j8-connect/stream_link.hpp"
#include "remote/shared/j8-connect/tests/async_util.hpp"
#include "remote/shared/j8-connect/tests/support/owners.hpp"
#include "remote/shared/j8-connect/tests/support/stand_in_relay.hpp"
#include "remote/shared/j8-connect/tests/test_util.hpp"

namespace j8::connect {
namespace {

using namespace testing;
using support::ClientEnd;
using support::Identity;
using support::MachineEnd;
using support::StandInRelay;

// The machine keeps a home socket at the relay, dialling again when it drops.
asio::awaitable<void> keep_home(std::shared_ptr<MachineEnd> machine, StandInRelay* relay, std::string machine_id,
                                std::shared_ptr<std::atomic<bool>> stop) {
  while (!stop->load()) {
    try {
      HeaderList headers{{"x-test-machine", machine_id}};
      auto link = co_await connect_relay(relay->url("/v1/connect/home"), headers, quick());
      co_await machine->serve(std::move(link));
    } catch (...) {
    }
    co_await j8::async::sleep_for(50ms);
  }
}

asio::awaitable<FrameLink> dial(StandInRelay& relay, const Identity& client, const Identity& machine) {
  HeaderList headers{{"x-test-device", client.id}};
  auto link = co_await connect_relay(relay.url("/v1/connect/dial?machine=" + machine.id), headers, quick());
  co_return link;
}

struct RelayWorld {
  Identity client = Identity::from_name("client"), machine = Identity::from_name("machine");
  std::optional<StandInRelay> relay;
  std::shared_ptr<MachineEnd> machine_end;
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);

  asio::awaitable<void> start() {
    auto ex = co_await asio::this_coro::executor;
    relay.emplace(ex);
    machine_end = std::make_shared<MachineEnd>(ex, machine, client);
    asio::co_spawn(ex, keep_home(machine_end, &*relay, machine.id, stop), asio::detached);
    for (int i = 0; i < 500 && relay->homes() == 0; ++i) co_await j8::async::sleep_for(10ms);
  }
  ~RelayWorld() { stop->store(true); }
};

TEST(EndToEnd, StreamsThroughTheRelay) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RelayWorld w;
    co_await w.start();
    ClientEnd c(ex, w.client, w.machine);
    auto first_link = co_await dial(*w.relay, w.client, w.machine);
    co_await c.start(std::move(first_link));
    auto data = pattern(1'000'000, 5);
    auto got = co_await echo_through(c.mux(), data);
    EXPECT_EQ(got, data);
  }());
}

TEST(EndToEnd, LossAndReorderingAreMadeGood) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RelayWorld w;
    co_await w.start();
    ClientEnd c(ex, w.client, w.machine);
    auto first_link = co_await dial(*w.relay, w.client, w.machine);
    co_await c.start(std::move(first_link));
    w.relay->drop_every = 9;
    w.relay->reorder = true;
    auto data = pattern(120'000, 6);
    auto got = co_await echo_through(c.mux(), data);
    EXPECT_EQ(got, data);
    w.relay->drop_every = 0;
    w.relay->reorder = false;
    w.relay->delay_ms = 30;
    auto later = co_await echo_through(c.mux(), data);
    EXPECT_EQ(later, data);
  }());
}

TEST(EndToEnd, SessionSurvivesACutRelay) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RelayWorld w;
    co_await w.start();
    ClientEnd c(ex, w.client, w.machine);
    auto first_link = co_await dial(*w.relay, w.client, w.machine);
    co_await c.start(std::move(first_link));
    auto s = co_await c.mux().open();
    auto first = pattern(100'000, 7), second = pattern(100'000, 8);
    co_await s.write_all(first);
    w.relay->cut();
    // Both ends dial again; the session moves to the new link.
    for (int i = 0; i < 500 && w.relay->homes() == 0; ++i) co_await j8::async::sleep_for(10ms);
    co_await j8::async::sleep_for(200ms);
    for (int i = 0; i < 500 && w.relay->homes() == 0; ++i) co_await j8::async::sleep_for(10ms);
    auto next_link = co_await dial(*w.relay, w.client, w.machine);
    co_await c.attach(std::move(next_link));
    co_await s.write_all(second);
    s.writer.shutdown();
    auto got = co_await read_all(s);
    Bytes want = first;
    want.insert(want.end(), second.begin(), second.end());
    EXPECT_EQ(got, want);
    EXPECT_EQ(w.machine_end->sessions(), 1u);
    EXPECT_GE(c.counters()->resumes.load(), 1u);
  }());
}

TEST(EndToEnd, RelayRefusalIsPermanent) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    RelayWorld w;
    co_await w.start();
    w.relay->refuse(w.machine.id);
    try {
      co_await dial(*w.relay, w.client, w.machine);
      ADD_FAILURE() << "dial accepted";
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.text(), "relay refused: HTTP 403 device_not_approved");
      EXPECT_TRUE(e.is_permanent());
    }
  }());
}

// tinyproxy tunnels the relay dial with CONNECT.
TEST(EndToEnd, DialThroughAnHttpProxy) {
  const char* tinyproxy = "/usr/bin/tinyproxy";
  if (!std::filesystem::exists(tinyproxy)) GTEST_SKIP() << "tinyproxy is not installed";
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    RelayWorld w;
    co_await w.start();
    // A spare port for the proxy.
    std::uint16_t port;
    {
      tcp::acceptor probe(ex, {asio::ip::make_address("127.0.0.1"), 0});
      port = probe.local_endpoint().port();
    }
    auto dir = std::filesystem::temp_directory_path() / ("j8-tinyproxy-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
      std::ofstream conf(dir / "tinyproxy.conf");
      conf << "Port " << port << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 16\n"
           << "LogLevel Critical\nLogFile \"" << (dir / "log").string() << "\"\nPidFile \""
           << (dir / "pid").string() << "\"\nAllow 127.0.0.1\nConnectPort " << w.relay->port() << "\n";
    }
    LineChild proxy({tinyproxy, "-d", "-c", (dir / "tinyproxy.conf").string()});
    FrameLink link;
    for (int i = 0; i < 100 && !link; ++i) {
      try {
        HeaderList headers{{"x-test-device", w.client.id}};
        link = co_await connect_relay_through(w.relay->url("/v1/connect/dial?machine=" + w.machine.id), headers,
                                              quick(), "127.0.0.1:" + std::to_string(port));
      } catch (const ConnectError& e) {
        // The proxy may not listen yet.
        if (e.text().find("connect 127.0.0.1") == std::string::npos) throw;
      }
      if (!link) co_await j8::async::sleep_for(50ms);
    }
    ClientEnd c(ex, w.client, w.machine);
    co_await c.start(std::move(link));
    auto data = pattern(300'000, 9);
    auto got = co_await echo_through(c.mux(), data);
    EXPECT_EQ(got, data);
    // A port the proxy does not allow: refused with its status line.
    try {
      HeaderList none;
      co_await connect_relay_through("ws://127.0.0.1:1/v1/connect/home", none, quick(),
                                     "127.0.0.1:" + std::to_string(port));
      ADD_FAILURE() << "tunnel opened";
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.text().rfind("network: proxy refused CONNECT: HTTP/1.", 0), 0u) << e.text();
    }
    std::filesystem::remove_all(dir);
  }());
}

// A LAN link to a machine end in another process, tag key included; the
// session moves to a second connection after the first is closed.
TEST(EndToEnd, LanLinkBetweenTwoProcesses) {
  const std::string peer = binary_dir() + "/remote/shared/j8-connect/j8_connect_lan_peer";
  ASSERT_TRUE(std::filesystem::exists(peer)) << peer;
  LineChild machine({peer});
  auto line = machine.read_line();
  ASSERT_EQ(line.rfind("port ", 0), 0u);
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto connect = [&]() -> asio::awaitable<FrameLink> {
      tcp::socket s(ex);
      co_await s.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
      s.set_option(tcp::no_delay(true));
      StreamLinkOptions o;
      o.hello_channel = 1;
      o.tag_key = j8::crypto::sha256(j8::crypto::as_bytes("lan tag key"));
      co_return spawn_stream_link(std::move(s), o);
    };
    ClientEnd c(ex, Identity::from_name("client"), Identity::from_name("machine"));
    auto lan1 = co_await connect();
    co_await c.start(std::move(lan1));
    auto data = pattern(2'000'000, 10);
    auto got = co_await echo_through(c.mux(), data);
    EXPECT_EQ(got, data);
    auto s = co_await c.mux().open();
    auto part = pattern(50'000, 11);
    co_await s.write_all(part);
    auto lan2 = co_await connect();
    co_await c.attach(std::move(lan2));
    s.writer.shutdown();
    auto back = co_await read_all(s);
    EXPECT_EQ(back, part);
  }());
}

}  // namespace
}  // namespace j8::connect

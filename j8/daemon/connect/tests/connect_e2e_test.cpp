// The device side in this process, the machine side in another (a home
// socket serving into the daemon's router, or echoing), through the
// stand-in relay.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "remote/shared/j8-connect/client.hpp"
#include "remote/shared/j8-connect/tests/async_util.hpp"
#include "remote/shared/j8-connect/tests/support/stand_in_relay.hpp"
#include "remote/shared/j8-connect/tests/support/test_roster.hpp"
#include "remote/shared/j8-connect/tests/test_util.hpp"

namespace j8::connect {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using support::Identity;

struct TwoProcesses {
  Identity machine = Identity::from_name("machine"), device = Identity::from_name("device");
  std::optional<support::StandInRelay> relay;
  std::unique_ptr<LineChild> peer;
  std::shared_ptr<ConnectClient> client;

  asio::awaitable<void> start(std::string mode) {
    auto ex = co_await asio::this_coro::executor;
    relay.emplace(ex);
    const std::string program = binary_dir() + "/j8/daemon/connect/j8_connect_machine_peer";
    peer = std::make_unique<LineChild>(std::vector<std::string>{program, relay->url(""), mode});
    // The peer answers once its home socket is current (read off the
    // runtime: the relay runs on it).
    std::string line = co_await j8::async::run_blocking([p = peer.get()] { return p->read_line(std::chrono::seconds(120)); });
    EXPECT_EQ(line, "up");
    auto roster = std::make_shared<support::TestRoster>();
    roster->add(machine);
    auto cfg = ClientConfig::make(relay->url(""), std::string(support::kAccount), machine.id, device.id,
                                  device.keys.secret_key, roster,
                                  std::make_shared<support::HeaderAuthorizer>(HeaderList{{"x-test-device", device.id}}));
    client = ConnectClient::spawn(ex, cfg);
  }
  // The client ends, then the machine side, which must end cleanly.
  asio::awaitable<void> stop() {
    if (client) co_await client->shutdown();
    int status = co_await j8::async::run_blocking([p = peer.get()] { return p->close_and_wait(); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "machine side ended with status " << status;
  }
};

asio::awaitable<void> send_text(MuxStream& s, const std::string& text) {
  co_await s.write_all(ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The daemon's gate names a device caller "connect:" and the SHA-256 of its id.
std::string device_node(const std::string& id) {
  auto d = j8::crypto::sha256(j8::crypto::as_bytes(id));
  return "connect:" + j8::crypto::hex_encode(j8::crypto::ByteView(d.data(), d.size()));
}

TEST(ConnectTwoProcesses, RequestsReachTheDaemonsRouterAsTheDevice) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    TwoProcesses t;
    co_await t.start("router");
    auto s = co_await t.client->open_stream(120s);
    // Two requests on one stream; the second closes the connection.
    co_await send_text(s, "GET /v1/info HTTP/1.1\r\nHost: j8-connect\r\n\r\n");
    co_await send_text(s, "GET /v1/nothing-here HTTP/1.1\r\nHost: j8-connect\r\nConnection: close\r\n\r\n");
    Bytes got = co_await read_all(s);
    std::string text(got.begin(), got.end());
    auto first = text.find("HTTP/1.1 200");
    EXPECT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find("\"caller\":\"" + device_node(t.device.id) + "\""), std::string::npos) << text;
    EXPECT_NE(text.find("HTTP/1.1 404"), std::string::npos) << text;
    co_await t.stop();
  }());
}

// 50 MiB echoed through the machine while the relay drops every socket:
// both ends dial again and the session resumes; the bytes arrive whole.
TEST(ConnectTwoProcesses, SessionResumesAfterTheRelayDropsItsSockets) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    TwoProcesses t;
    co_await t.start("echo");
    auto s = co_await t.client->open_stream(120s);
    constexpr std::size_t kTotal = 50u << 20;
    auto sent_hash = std::make_shared<j8::crypto::Blake3Hasher>();
    auto writer = std::make_shared<PipeWriter>(std::move(s.writer));
    auto wrote = std::make_shared<j8::async::Event>();
    asio::co_spawn(ex, [](std::shared_ptr<PipeWriter> w, std::shared_ptr<j8::crypto::Blake3Hasher> h) -> asio::awaitable<void> {
      Bytes block(1 << 20);
      for (std::size_t at = 0; at < kTotal; at += block.size()) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<std::uint8_t>((at + i) * 2654435761u >> 13);
        h->update(block);
        co_await w->write_all(block);
      }
      w->shutdown();
    }(writer, sent_hash), [wrote](std::exception_ptr) { wrote->set(); });
    j8::crypto::Blake3Hasher got_hash;
    std::size_t got = 0;
    bool cut = false;
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      std::size_t n = co_await s.read_some(buf);
      if (n == 0) break;
      got_hash.update(ByteView(buf.data(), n));
      got += n;
      if (!cut && got >= kTotal / 5) {
        cut = true;
        t.relay->cut();
      }
    }
    co_await wrote->wait();
    EXPECT_TRUE(cut);
    EXPECT_EQ(got, kTotal);
    EXPECT_EQ(got_hash.finalize(), sent_hash->finalize());
    EXPECT_GE(t.client->counters()->resumes.load(), 1u);
    co_await t.stop();
  }());
}

}  // namespace
}  // namespace j8::connect

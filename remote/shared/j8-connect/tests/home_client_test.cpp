// The two ends that own sessions, over the stand-in relay: the device-side
// client opens streams that the home socket hands over, and the home
// socket's admission ends sessions with the close codes devices act on.
#include <gtest/gtest.h>

#include "base/crypto/random.hpp"
#include "remote/shared/j8-connect/client.hpp"
#include "remote/shared/j8-connect/dial_authorizer.hpp"
#include "remote/shared/j8-connect/handshake.hpp"
#include "remote/shared/j8-connect/home_socket.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"
#include "remote/shared/j8-connect/tests/async_util.hpp"
#include "remote/shared/j8-connect/tests/support/owners.hpp"
#include "remote/shared/j8-connect/tests/support/stand_in_relay.hpp"
#include "remote/shared/j8-connect/tests/support/test_roster.hpp"

namespace j8::connect {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using support::ClientEnd;
using support::Identity;
using support::HeaderAuthorizer;
using support::StandInRelay;
using support::TestRoster;

struct World {
  Identity machine = Identity::from_name("machine"), device = Identity::from_name("device");
  std::shared_ptr<TestRoster> roster = std::make_shared<TestRoster>();
  std::optional<StandInRelay> relay;
  std::shared_ptr<HomeSocket> home;

  asio::awaitable<void> start() {
    auto ex = co_await asio::this_coro::executor;
    relay.emplace(ex);
    roster->add(machine);
    roster->add(device);
    co_await start_home();
  }

  asio::awaitable<void> start_home() {
    auto ex = co_await asio::this_coro::executor;
    auto cfg = HomeConfig::make(relay->url(""), std::string(support::kAccount), machine.id, machine.keys.secret_key,
                                roster, std::make_shared<HeaderAuthorizer>(HeaderList{{"x-test-machine", machine.id}}));
    cfg.start_jitter = false;
    home = HomeSocket::spawn(ex, cfg);
    for (int i = 0; i < 1000 && home->status().get().kind != HomeStatus::Kind::Up; ++i) {
      co_await j8::async::sleep_for(10ms);
    }
    EXPECT_EQ(home->status().get().kind, HomeStatus::Kind::Up) << home->status().get().describe();
  }

  std::shared_ptr<ConnectClient> client(asio::any_io_executor ex) {
    auto cfg = ClientConfig::make(relay->url("/"), std::string(support::kAccount), machine.id, device.id,
                                  device.keys.secret_key, roster,
                                  std::make_shared<HeaderAuthorizer>(HeaderList{{"x-test-device", device.id}}));
    return ConnectClient::spawn(ex, cfg);
  }

  // A minimal device end, whose session events show the close codes.
  asio::awaitable<std::unique_ptr<ClientEnd>> raw_device() {
    auto ex = co_await asio::this_coro::executor;
    auto c = std::make_unique<ClientEnd>(ex, device, machine);
    HeaderList headers{{"x-test-device", device.id}};
    auto link = co_await connect_relay(relay->url("/v1/connect/dial?machine=" + machine.id), headers, quick());
    co_await c->start(std::move(link));
    co_return c;
  }

  asio::awaitable<void> stop() {
    if (home) co_await home->stop();
  }
};

// Echoes every stream the home socket hands over, noting who opened it.
asio::awaitable<void> serve_echo(std::shared_ptr<HomeSocket> home, std::shared_ptr<std::string> opened_by) {
  auto ex = co_await asio::this_coro::executor;
  while (auto in = co_await home->accept()) {
    *opened_by = in->device_id;
    asio::co_spawn(ex, [](MuxStream s) -> asio::awaitable<void> {
      try {
        std::vector<std::uint8_t> buf(65536);
        while (std::size_t n = co_await s.read_some(buf)) co_await s.write_all(ByteView(buf.data(), n));
        s.writer.shutdown();
      } catch (...) {
      }
    }(std::move(in->stream)), asio::detached);
  }
}

TEST(HomeAndClient, StreamFromDeviceToMachineAndBack) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    World w;
    co_await w.start();
    auto opened_by = std::make_shared<std::string>();
    asio::co_spawn(ex, serve_echo(w.home, opened_by), asio::detached);
    auto client = w.client(ex);
    for (int round = 0; round < 2; ++round) {
      auto s = co_await client->open_stream(60s);
      auto data = pattern(300'000, round);
      auto writer = std::make_shared<PipeWriter>(std::move(s.writer));
      asio::co_spawn(ex, [](std::shared_ptr<PipeWriter> w, Bytes d) -> asio::awaitable<void> {
        co_await w->write_all(d);
        w->shutdown();
      }(writer, data), asio::detached);
      auto got = co_await read_all(s);
      EXPECT_EQ(got, data);
    }
    EXPECT_EQ(*opened_by, w.device.id);
    EXPECT_EQ(client->status().get().kind, ClientStatus::Kind::Connected);
    EXPECT_EQ(w.home->session_count(), 1u);
    co_await client->shutdown();
    EXPECT_EQ(client->status().get().kind, ClientStatus::Kind::Stopped);
    co_await w.stop();
    EXPECT_EQ(w.home->status().get().kind, HomeStatus::Kind::Stopped);
  }());
}

// What ends a device's session, and the close code the device sees.
TEST(HomeAndClient, SessionsEndWithTheirCloseCode) {
  struct Case {
    std::string name;
    std::function<asio::awaitable<void>(World&)> act;
    std::uint64_t code;
    std::size_t extra_sessions;  // opened by the same device after the first
  };
  std::vector<Case> cases = {
      {"the device left the account's device list",
       [](World& w) -> asio::awaitable<void> {
         w.roster->remove(w.device);
         w.home->recheck();
         co_return;
       },
       kCloseNotApproved, 0},
      {"the device was dropped",
       [](World& w) -> asio::awaitable<void> {
         w.home->drop_device(w.device.id);
         co_return;
       },
       kCloseNotApproved, 0},
      {"this machine stopped accepting",
       [](World& w) -> asio::awaitable<void> {
         w.home->set_accepting(false);
         co_return;
       },
       kCloseNotApproved, 0},
      {"this machine's home socket stopped (its sessions' ends leave before its sockets close)",
       [](World& w) -> asio::awaitable<void> { co_await w.home->stop(); },
       kCloseNotApproved, 0},
      {"a ninth session of one device evicts its oldest", [](World&) -> asio::awaitable<void> { co_return; },
       kCloseEvicted, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    j8::async::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      World w;
      co_await w.start();
      auto first = co_await w.raw_device();
      std::vector<std::unique_ptr<ClientEnd>> more;
      for (std::size_t i = 0; i < c.extra_sessions; ++i) more.push_back(co_await w.raw_device());
      co_await c.act(w);
      std::optional<SessionEvent> ended;
      for (int i = 0; i < 200 && !ended; ++i) {
        auto e = co_await j8::async::with_timeout(100ms, first->events()->receive());
        if (e && *e && (*e)->is_ended()) ended = **e;
      }
      EXPECT_TRUE(ended.has_value());
      if (ended) {
        EXPECT_EQ(ended->tag, SessionEvent::Tag::EndedPeerClosed);
        EXPECT_EQ(ended->value, c.code);
      }
      // The other sessions of the device stay.
      EXPECT_EQ(w.home->session_count(), c.code == kCloseEvicted ? c.extra_sessions : 0u);
      co_await w.stop();
    }());
  }
}

// Whether the session behind `mux` still carries a stream there and back.
asio::awaitable<bool> echoes(MuxHandle& mux, int seed) {
  const auto data = pattern(50'000, seed);
  auto got = co_await j8::async::with_timeout(30s, echo_through(mux, data));
  co_return got && *got == data;
}

// Sends `who`'s first message for session `sid` over a dial of its own and
// waits up to `wait` for the machine's answer.
asio::awaitable<bool> handshake_answered(StandInRelay& relay, const Identity& who, const Identity& machine,
                                         const SessionId& sid, std::chrono::milliseconds wait) {
  HeaderList headers{{"x-test-device", who.id}};
  auto link = co_await connect_relay(relay.url("/v1/connect/dial?machine=" + machine.id), headers, quick());
  std::optional<std::uint32_t> ch;
  auto init = initiate_handshake(who.keys.secret_key, machine.keys.public_key,
                                 connect_prologue(support::kAccount, machine.id), who.id, machine.id, sid);
  const auto until = Clock::now() + wait;
  while (Clock::now() < until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    auto item = co_await j8::async::with_timeout(left, link.receive());
    if (!item || !*item || std::holds_alternative<LinkClose>(**item)) break;
    auto f = read_frame(std::get<Bytes>(**item));
    if (!f) continue;
    if (f->kind == static_cast<std::uint8_t>(FrameKind::Hello) && !ch) {
      auto h = parse_relay_hello(f->payload);
      if (!h || h->role != "client") continue;
      ch = h->ch;
      link.try_send(encode_frame(*ch, FrameKind::Data,
                                 encode_channel_message(MessageType::HandshakeInit, init.first_message)));
    } else if (f->kind == static_cast<std::uint8_t>(FrameKind::Data) && !f->payload.empty() &&
               f->payload[0] == static_cast<std::uint8_t>(MessageType::HandshakeResponse)) {
      co_return true;
    }
  }
  co_return false;
}

// Session ids travel in plain text: a handshake of another device that
// names a live session's id is refused without an answer and the session
// goes on; the device whose session it is may replace it.
TEST(HomeAndClient, OnlyItsOwnDeviceReplacesASession) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    World w;
    co_await w.start();
    const Identity other = Identity::from_name("other device");
    w.roster->add(other);
    auto opened_by = std::make_shared<std::string>();
    asio::co_spawn(ex, serve_echo(w.home, opened_by), asio::detached);
    const SessionId sid = j8::crypto::random_array<16>();
    auto dial = [&]() -> asio::awaitable<FrameLink> {
      HeaderList headers{{"x-test-device", w.device.id}};
      co_return co_await connect_relay(w.relay->url("/v1/connect/dial?machine=" + w.machine.id), headers, quick());
    };

    ClientEnd first(ex, w.device, w.machine);
    co_await first.start(co_await dial(), sid);
    EXPECT_TRUE(co_await echoes(first.mux(), 1));

    EXPECT_FALSE(co_await handshake_answered(*w.relay, other, w.machine, sid, 3s))
        << "another device took over the session id";
    EXPECT_TRUE(co_await echoes(first.mux(), 2)) << "the session lost to another device's handshake";
    EXPECT_EQ(w.home->session_count(), 1u);
    EXPECT_EQ(*opened_by, w.device.id);

    ClientEnd again(ex, w.device, w.machine);
    co_await again.start(co_await dial(), sid);
    EXPECT_TRUE(co_await echoes(again.mux(), 3)) << "the device could not replace its own session";
    EXPECT_EQ(w.home->session_count(), 1u);
    co_await w.stop();
  }());
}

// A device that dialled while the machine's home socket was away is
// answered once it attaches: the relay names the dialling device in the
// Open of every channel already waiting, and the handshake on it holds.
TEST(HomeAndClient, ADeviceWaitingAtTheRelayIsAnsweredWhenTheMachineAttaches) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    World w;
    w.relay.emplace(ex);
    w.roster->add(w.machine);
    w.roster->add(w.device);
    auto client = w.client(ex);
    for (int i = 0; i < 500 && client->status().get().kind != ClientStatus::Kind::Handshaking; ++i) {
      co_await j8::async::sleep_for(10ms);
    }
    EXPECT_EQ(client->status().get().kind, ClientStatus::Kind::Handshaking) << client->status().get().describe();
    co_await w.start_home();
    auto opened_by = std::make_shared<std::string>();
    asio::co_spawn(ex, serve_echo(w.home, opened_by), asio::detached);
    // Within the channel's first step: the client re-sends its first
    // message there, and a refused one would wait for the next dial.
    auto s = co_await client->open_stream(7s);
    const auto data = pattern(1'000, 9);
    co_await s.write_all(data);
    s.writer.shutdown();
    EXPECT_EQ(co_await read_all(s), data);
    EXPECT_EQ(*opened_by, w.device.id);
    co_await client->shutdown();
    co_await w.stop();
  }());
}

// A device the machine does not know gets no session; the client keeps
// trying (the list may change) and says why.
TEST(HomeAndClient, MachineOutsideTheDeviceList) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    World w;
    co_await w.start();
    w.roster->remove(w.machine);
    auto client = w.client(ex);
    std::uint64_t seen = 0;
    ClientStatus s = client->status().get();
    for (int i = 0; i < 100 && s.kind != ClientStatus::Kind::Failed; ++i) {
      auto next = co_await j8::async::with_timeout(200ms, client->status().changed(seen));
      if (next) s = *next;
    }
    EXPECT_EQ(s.kind, ClientStatus::Kind::Failed);
    EXPECT_EQ(s.text, "machine is not an approved device of this account");
    bool timed_out = false;
    try {
      (void)co_await client->open_stream(300ms);
    } catch (const ConnectError& e) {
      timed_out = e.kind() == ConnectError::Kind::TimedOut;
    }
    EXPECT_TRUE(timed_out);
    co_await client->shutdown();
    co_await w.stop();
  }());
}

}  // namespace
}  // namespace j8::connect

#include "remote/shared/j8-connect/session_driver.hpp"

#include <gtest/gtest.h>

#include "base/crypto/random.hpp"
#include "remote/shared/j8-connect/constants.hpp"
#include "remote/shared/j8-connect/mux.hpp"
#include "remote/shared/j8-connect/mux_frames.hpp"
#include "remote/shared/j8-connect/tests/async_util.hpp"

namespace j8::connect {
namespace {

using namespace testing;
using Inbound = j8::async::Channel<MuxStream>;
using Events = j8::async::Channel<SessionEvent>;

// Two drivers joined by in-memory routes, with a switch that drops
// messages, and a multiplexer on each end.
struct Duo {
  struct Shared {
    std::mutex m;
    SessionHandle client, machine;
    std::function<bool(const Bytes&)> drop_to_machine = [](const Bytes&) { return false; };
    std::function<bool(const Bytes&)> drop_to_client = [](const Bytes&) { return false; };
  };
  std::shared_ptr<Shared> sh = std::make_shared<Shared>();
  std::shared_ptr<Events> client_events = std::make_shared<Events>(0);
  std::shared_ptr<Events> machine_events = std::make_shared<Events>(0);
  std::shared_ptr<SessionCounters> counters = std::make_shared<SessionCounters>();
  std::shared_ptr<Inbound> client_in = std::make_shared<Inbound>(1);
  std::shared_ptr<Inbound> machine_in = std::make_shared<Inbound>(64);
  MuxHandle client_mux, machine_mux;
  SessionKeys ck, mk;

  // The sender towards the machine on route r, and its reverse. They hold
  // only the shared part, which outlives the fixture.
  static RouteSender to_machine(std::shared_ptr<Shared> sh, std::uint64_t r);
  static RouteSender to_client(std::shared_ptr<Shared> sh, std::uint64_t r);
  RouteSender to_machine(std::uint64_t r) { return to_machine(sh, r); }
  RouteSender to_client(std::uint64_t r) { return to_client(sh, r); }

  void start(asio::any_io_executor ex) {
    ck.send_secret = j8::crypto::random_array<32>();
    ck.receive_secret = j8::crypto::random_array<32>();
    ck.resume_key = j8::crypto::random_array<32>();
    ck.session_id = j8::crypto::random_array<16>();
    mk = ck;
    std::swap(mk.send_secret, mk.receive_secret);
    auto now = Clock::now();
    auto [c_drv, c_mux] = duplex_pipe(kSessionPipeBuffer);
    auto [m_drv, m_mux] = duplex_pipe(kSessionPipeBuffer);
    client_mux = spawn_mux(ex, std::move(c_mux), false, client_in);
    machine_mux = spawn_mux(ex, std::move(m_mux), true, machine_in);
    auto c = spawn_session_driver(ex, RecordSession(SessionRole::Client, "m", ck, now), std::move(c_drv),
                                  to_machine(1), 1, client_events, counters);
    auto m = spawn_session_driver(ex, RecordSession(SessionRole::Machine, "c", mk, now), std::move(m_drv),
                                  to_client(1), 1, machine_events, counters);
    std::lock_guard lock(sh->m);
    sh->client = c;
    sh->machine = m;
  }
  ~Duo() {
    std::lock_guard lock(sh->m);
    sh->client = SessionHandle();
    sh->machine = SessionHandle();
  }
};

RouteSender Duo::to_machine(std::shared_ptr<Shared> sh, std::uint64_t r) {
  return make_route_sender([sh, r](ByteView view) {
    Bytes m(view.begin(), view.end());
    SessionHandle target;
    {
      std::lock_guard lock(sh->m);
      if (sh->drop_to_machine(m)) return true;
      target = sh->machine;
    }
    target.send(DeliverCmd{std::move(m), to_client(sh, r), r});
    return true;
  });
}

RouteSender Duo::to_client(std::shared_ptr<Shared> sh, std::uint64_t r) {
  return make_route_sender([sh, r](ByteView view) {
    Bytes m(view.begin(), view.end());
    SessionHandle target;
    {
      std::lock_guard lock(sh->m);
      if (sh->drop_to_client(m)) return true;
      target = sh->client;
    }
    target.send(DeliverCmd{std::move(m), to_machine(sh, r), r});
    return true;
  });
}

asio::awaitable<void> echo_streams(std::shared_ptr<Inbound> in) {
  for (;;) {
    auto s = co_await in->receive();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, [](MuxStream s) -> asio::awaitable<void> {
      auto data = co_await read_all(s);
      co_await s.write_all(data);
      s.writer.shutdown();
    }(std::move(*s)), asio::detached);
  }
}

asio::awaitable<Bytes> round_trip(MuxHandle& h, const Bytes& data) {
  auto s = co_await h.open();
  co_await s.write_all(data);
  s.writer.shutdown();
  co_return co_await read_all(s);
}

// The next event of a queue, waiting at most a minute.
asio::awaitable<SessionEvent> next_event(std::shared_ptr<Events> q) {
  auto e = co_await j8::async::with_timeout(std::chrono::seconds(60), q->receive());
  if (!e || !*e) throw std::runtime_error("no event");
  co_return **e;
}

asio::awaitable<SessionEvent> event_with(std::shared_ptr<Events> q, SessionEvent::Tag tag) {
  for (;;) {
    auto e = co_await next_event(q);
    if (e.tag == tag) co_return e;
  }
}

TEST(SessionDriver, StreamsRunOverTwoDrivers) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Duo d;
    d.start(ex);
    auto first = co_await next_event(d.client_events);
    EXPECT_EQ(first.tag, SessionEvent::Tag::RouteUp);
    EXPECT_EQ(first.value, 1u);
    asio::co_spawn(ex, echo_streams(d.machine_in), asio::detached);
    auto data = pattern(3'000'000, 1);
    auto got = co_await round_trip(d.client_mux, data);
    EXPECT_EQ(got, data);
    EXPECT_GT(d.counters->bytes_sent.load(), 6'000'000u);
  }());
}

TEST(SessionDriver, LostRecordsAreResent) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Duo d;
    {
      // Every seventh message in each direction is lost.
      auto n1 = std::make_shared<int>(0), n2 = std::make_shared<int>(0);
      std::lock_guard lock(d.sh->m);
      d.sh->drop_to_machine = [n1](const Bytes&) { return ++*n1 % 7 == 0; };
      d.sh->drop_to_client = [n2](const Bytes&) { return ++*n2 % 7 == 0; };
    }
    d.start(ex);
    asio::co_spawn(ex, echo_streams(d.machine_in), asio::detached);
    auto data = pattern(150'000, 2);
    auto got = co_await round_trip(d.client_mux, data);
    EXPECT_EQ(got, data);
    EXPECT_GT(d.counters->resumes.load() + d.counters->retransmitted_records.load(), 0u);
  }());
}

TEST(SessionDriver, ResumesOnANewRoute) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Duo d;
    d.start(ex);
    asio::co_spawn(ex, echo_streams(d.machine_in), asio::detached);
    // The first route goes dark both ways, the client detaches it.
    {
      std::lock_guard lock(d.sh->m);
      d.sh->drop_to_machine = [](const Bytes&) { return true; };
    }
    d.sh->client.send(DetachCmd{1});
    auto s = co_await d.client_mux.open();
    auto data = pattern(200'000, 3);
    co_await s.write_all(data);
    s.writer.shutdown();
    // A new route (2) comes; only it carries traffic.
    {
      std::lock_guard lock(d.sh->m);
      d.sh->drop_to_machine = [](const Bytes&) { return false; };
    }
    d.sh->client.send(AttachCmd{d.to_machine(2), 2});
    auto up = co_await event_with(d.client_events, SessionEvent::Tag::RouteUp);
    while (up.value != 2) up = co_await event_with(d.client_events, SessionEvent::Tag::RouteUp);
    auto m_up = co_await event_with(d.machine_events, SessionEvent::Tag::RouteUp);
    while (m_up.value != 2) m_up = co_await event_with(d.machine_events, SessionEvent::Tag::RouteUp);
    auto retired = co_await event_with(d.machine_events, SessionEvent::Tag::RouteRetired);
    EXPECT_EQ(retired.value, 1u);
    auto got = co_await read_all(s);
    EXPECT_EQ(got, data);
    EXPECT_GE(d.counters->resumes.load(), 1u);
  }());
}

TEST(SessionDriver, ShutdownReachesThePeerWithItsCode) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Duo d;
    d.start(ex);
    d.sh->machine.send(ShutdownCmd{4403});
    auto mine = co_await event_with(d.machine_events, SessionEvent::Tag::EndedLocal);
    EXPECT_EQ(mine.session_id, d.ck.session_id);
    auto theirs = co_await event_with(d.client_events, SessionEvent::Tag::EndedPeerClosed);
    EXPECT_EQ(theirs.value, 4403u);
    // Commands fail once the driver has ended; later opens fail.
    for (int i = 0; i < 100 && d.sh->machine.send(ResendCmd{}); ++i) co_await j8::async::sleep_for(10ms);
    EXPECT_FALSE(d.sh->machine.send(ResendCmd{}));
    try {
      for (int i = 0; i < 100; ++i) {
        co_await d.client_mux.open();
        co_await j8::async::sleep_for(10ms);
      }
      ADD_FAILURE() << "opens kept working";
    } catch (const ConnectError&) {
    }
  }());
}

TEST(SessionDriver, DroppingEveryHandleEndsLocallyAndClosesThePeer) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Duo d;
    d.start(ex);
    {
      std::lock_guard lock(d.sh->m);
      d.sh->client = SessionHandle();
    }
    auto mine = co_await event_with(d.client_events, SessionEvent::Tag::EndedLocal);
    (void)mine;
    auto theirs = co_await event_with(d.machine_events, SessionEvent::Tag::EndedPeerClosed);
    EXPECT_EQ(theirs.value, 0u);
  }());
}

TEST(SessionDriver, UnknownSessionResetsOnlyItsOwnId) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Duo d;
    d.start(ex);
    SessionId other = d.ck.session_id;
    other[0] ^= 1;
    d.sh->client.send(DeliverCmd{encode_unknown_session(other), d.to_machine(1), 1});
    // The machine ignores it; the client only ends for its own id.
    d.sh->machine.send(DeliverCmd{encode_unknown_session(d.ck.session_id), d.to_client(1), 1});
    d.sh->client.send(DeliverCmd{encode_unknown_session(d.ck.session_id), d.to_machine(1), 1});
    auto e = co_await event_with(d.client_events, SessionEvent::Tag::EndedReset);
    EXPECT_EQ(e.session_id, d.ck.session_id);
  }());
}

TEST(SessionDriver, ResumeRequestsAreAnsweredAtMostTwicePerSecond) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Duo d;
    std::vector<Bytes> to_machine;
    auto count = std::make_shared<std::atomic<int>>(0);
    {
      std::lock_guard lock(d.sh->m);
      d.sh->drop_to_machine = [count](const Bytes& m) {
        if (!m.empty() && m[0] == static_cast<std::uint8_t>(MessageType::Resume)) ++*count;
        return false;
      };
    }
    d.start(ex);
    d.sh->client.send(DeliverCmd{encode_resume_request(), d.to_machine(1), 1});
    co_await j8::async::sleep_for(100ms);
    d.sh->client.send(DeliverCmd{encode_resume_request(), d.to_machine(1), 1});
    co_await j8::async::sleep_for(300ms);
    EXPECT_EQ(count->load(), 1);
  }());
}

TEST(SessionDriver, ProtocolViolationEndsTheSession) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    Duo d;
    d.start(ex);
    // A record sealed with the client's keys but carrying 7 plaintext bytes.
    RecordSession forger(SessionRole::Client, "m", d.ck, Clock::now());
    auto bad = forger.seal_record(RecordKind::Data, 0, Bytes(7, 0));
    // A damaged one first: dropped, the session goes on.
    auto damaged = bad;
    damaged.back() ^= 1;
    d.sh->machine.send(DeliverCmd{damaged, d.to_client(1), 1});
    d.sh->machine.send(DeliverCmd{bad, d.to_client(1), 1});
    auto e = co_await event_with(d.machine_events, SessionEvent::Tag::EndedProtocol);
    (void)e;
  }());
}


// A peer that sends faster than its driver handles is held back, not
// queued without end: the driver takes at most kDriverCommandQueue
// commands, a message refused or dropped gives its hand-over place back at
// once, and one handled gives it back after.
TEST(SessionDriver, CommandQueueIsBoundedAndGivesHandOverPlacesBack) {
  asio::io_context ctx;
  SessionKeys k;
  k.send_secret = j8::crypto::random_array<32>();
  k.receive_secret = j8::crypto::random_array<32>();
  k.session_id = j8::crypto::random_array<16>();
  auto [drv, mux_end] = duplex_pipe(kSessionPipeBuffer);
  auto events = std::make_shared<Events>(0);
  auto quiet = make_route_sender([](ByteView) { return true; });
  auto h = spawn_session_driver(ctx.get_executor(), RecordSession(SessionRole::Machine, "c", k, Clock::now()),
                                std::move(drv), quiet, 1, events, nullptr);
  auto slots = std::make_shared<j8::async::Channel<bool>>(0);
  // The driver has not run yet: every message waits in its queue.
  const Bytes junk = {0xff, 1, 2, 3};
  std::size_t taken = 0, refused = 0;
  for (std::size_t i = 0; i < kDriverCommandQueue + 100; ++i) {
    ASSERT_TRUE(slots->try_send(true));
    (h.send(DeliverCmd{junk, quiet, 1, 0, HandOverTicket(slots)}) ? taken : refused) += 1;
  }
  EXPECT_EQ(taken, kDriverCommandQueue);
  EXPECT_EQ(refused, 100u);
  EXPECT_EQ(slots->size(), kDriverCommandQueue);
  // Handled, each gives its place back; so does one still queued when the
  // driver ends.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (slots->size() > 0 && std::chrono::steady_clock::now() < until) ctx.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slots->size(), 0u);
  ASSERT_TRUE(slots->try_send(true));
  ASSERT_TRUE(h.send(ShutdownCmd{0}));
  ASSERT_TRUE(h.send(DeliverCmd{junk, quiet, 1, 0, HandOverTicket(slots)}));
  while (slots->size() > 0 && std::chrono::steady_clock::now() < until) ctx.run_for(std::chrono::milliseconds(10));
  EXPECT_EQ(slots->size(), 0u);
  h = SessionHandle();
  mux_end.reader.close();
  mux_end.writer.shutdown();
  ctx.run_for(std::chrono::milliseconds(300));
}

// Fresh keys for one end of a session, and the other end's.
std::pair<SessionKeys, SessionKeys> key_pair() {
  SessionKeys k;
  k.send_secret = j8::crypto::random_array<32>();
  k.receive_secret = j8::crypto::random_array<32>();
  k.session_id = j8::crypto::random_array<16>();
  SessionKeys peer = k;
  std::swap(peer.send_secret, peer.receive_secret);
  return {k, peer};
}

// Records that arrive while the session's pipe is full (its reader not
// reading) wait, opened in place, and reach the reader whole and in order
// once it reads, whether they fitted the room left, in part or not at all.
TEST(SessionDriver, RecordsBeyondThePipesRoomWaitAndArriveInOrder) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto [k, peer_keys] = key_pair();
    auto [drv, mux_end] = duplex_pipe(kSessionPipeBuffer);
    auto events = std::make_shared<Events>(0);
    auto quiet = make_route_sender([](ByteView) { return true; });
    auto h = spawn_session_driver(ex, RecordSession(SessionRole::Machine, "c", k, Clock::now()), std::move(drv),
                                  quiet, 1, events, nullptr);
    RecordSession peer(SessionRole::Client, "m", peer_keys, Clock::now());
    // Odd sizes, so that the room left is seldom a whole record.
    const Bytes sent = pattern(3 * kSessionPipeBuffer + 12'345, 7);
    std::size_t at = 0;
    for (std::size_t i = 0; at < sent.size(); ++i) {
      const std::size_t n = std::min<std::size_t>({sent.size() - at, i % 2 ? 16'384 : 10'001});
      ByteView kept = peer.seal_data_kept(ByteView(sent).subspan(at, n), Clock::now());
      Bytes rec(kept.begin(), kept.end());
      at += n;
      EXPECT_TRUE(h.send(DeliverCmd{std::move(rec), quiet, 1, 0, HandOverTicket()}));
      // Now and then the driver runs, so that some records meet a full pipe.
      if (i % 64 == 0) co_await j8::async::sleep_for(std::chrono::milliseconds(20));
    }
    Bytes got(sent.size());
    std::size_t have = 0;
    while (have < got.size()) {
      auto n = co_await j8::async::with_timeout(std::chrono::seconds(60),
                                                mux_end.reader.read_some(std::span(got).subspan(have)));
      if (!n || *n == 0) break;
      have += *n;
    }
    EXPECT_EQ(have, sent.size());
    EXPECT_TRUE(got == sent);
    h.send(ShutdownCmd{0});
    (void)co_await event_with(events, SessionEvent::Tag::EndedLocal);
  }());
}

// A record whose body would go straight into a stream's pipe is opened
// there before its tag is checked: a forged one, in its body or in the
// frame's header, leaves nothing there that the stream reads, and the
// genuine record after it arrives whole.
TEST(SessionDriver, AForgedRecordOpenedWhereItsBodyGoesLeavesNothing) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const auto [k, peer_keys] = key_pair();
    auto [drv, mux_end] = duplex_pipe(kSessionPipeBuffer);
    auto in = std::make_shared<Inbound>(4);
    auto mux = spawn_mux(ex, std::move(mux_end), true, in);
    auto events = std::make_shared<Events>(0);
    auto quiet = make_route_sender([](ByteView) { return true; });
    auto h = spawn_session_driver(ex, RecordSession(SessionRole::Machine, "c", k, Clock::now()), std::move(drv), quiet,
                                  1, events, nullptr);
    RecordSession peer(SessionRole::Client, "m", peer_keys, Clock::now());
    // The record of one frame, sent once forged at byte `forge_at` of
    // the message (0: not) and then as sealed, the driver given time to
    // take each and the multiplexer to wait again.
    auto send = [&](MuxType type, std::uint16_t flags, ByteView body, std::size_t forge_at) -> asio::awaitable<void> {
      auto head = encode_mux_header({type, flags, 1, static_cast<std::uint32_t>(body.size())});
      Bytes payload(head.begin(), head.end());
      payload.insert(payload.end(), body.begin(), body.end());
      ByteView kept = peer.seal_data_kept(payload, Clock::now());
      Bytes rec(kept.begin(), kept.end());
      if (forge_at > 0) {
        Bytes forged = rec;
        forged[forge_at] ^= 0x01;
        EXPECT_TRUE(h.send(DeliverCmd{std::move(forged), quiet, 1, 0, HandOverTicket()}));
        co_await j8::async::sleep_for(std::chrono::milliseconds(20));
      }
      EXPECT_TRUE(h.send(DeliverCmd{std::move(rec), quiet, 1, 0, HandOverTicket()}));
      co_await j8::async::sleep_for(std::chrono::milliseconds(20));
    };
    co_await send(MuxType::WindowUpdate, kSyn, {}, 0);
    auto s = co_await j8::async::with_timeout(std::chrono::seconds(60), in->receive());
    if (!s || !*s) {
      ADD_FAILURE() << "the stream did not open";
      co_return;
    }
    MuxStream stream = std::move(**s);
    co_await j8::async::sleep_for(std::chrono::milliseconds(20));
    // The message: 14 bytes before the payload's 8-byte acknowledgement,
    // then the frame's 12-byte header (its length in the last 4), then
    // its body.
    constexpr std::size_t kBodyAt = 14 + 8 + kMuxHeaderLen;
    const Bytes sent = pattern(5 * 16'000, 3);
    for (std::size_t i = 0; i < 5; ++i) {
      const std::size_t forge_at = i % 2 == 0 ? kBodyAt + 100 * i : kBodyAt - 1;
      co_await send(MuxType::Data, 0, ByteView(sent).subspan(i * 16'000, 16'000), forge_at);
    }
    co_await send(MuxType::Data, kFin, {}, 0);
    auto got = co_await j8::async::with_timeout(std::chrono::seconds(60), read_all(stream));
    EXPECT_TRUE(got && *got == sent);
    h.send(ShutdownCmd{0});
    (void)co_await event_with(events, SessionEvent::Tag::EndedLocal);
  }());
}

}  // namespace
}  // namespace j8::connect

#include "remote/shared/j8-connect/mux.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "remote/shared/j8-connect/constants.hpp"
#include "remote/shared/j8-connect/mux_frames.hpp"
#include "remote/shared/j8-connect/tests/async_util.hpp"
#include "remote/shared/j8-connect/waker.hpp"
#include "remote/shared/j8-connect/tests/test_util.hpp"

namespace j8::connect {
namespace {

using namespace testing;
using Inbound = j8::async::Channel<MuxStream>;

struct MuxPair {
  std::shared_ptr<Inbound> client_in = std::make_shared<Inbound>(1);
  std::shared_ptr<Inbound> server_in;
  MuxHandle client, server;
  explicit MuxPair(asio::any_io_executor ex, std::size_t server_queue = 64,
                   std::size_t session_pipe = kSessionPipeBuffer)
      : server_in(std::make_shared<Inbound>(server_queue)) {
    auto [a, b] = duplex_pipe(session_pipe);
    client = spawn_mux(ex, std::move(a), false, client_in);
    server = spawn_mux(ex, std::move(b), true, server_in);
  }
};

// Reads a stream to its end and echoes it back, then closes.
asio::awaitable<void> echo(MuxStream s) {
  auto data = co_await read_all(s);
  co_await s.write_all(data);
  s.writer.shutdown();
}

asio::awaitable<void> echo_all(std::shared_ptr<Inbound> in) {
  for (;;) {
    auto s = co_await in->receive();
    if (!s) co_return;
    asio::co_spawn(co_await asio::this_coro::executor, echo(std::move(*s)), asio::detached);
  }
}

// A reader that uses bytes where they lie: what it is shown is what was
// written, in order, in one piece or two where the ring wraps; taken bytes
// make room; the end shows as an empty view only after the rest.
TEST(BytePipe, PeekShowsBytesWhereTheyLieAndConsumeTakesThem) {
  struct Case {
    std::size_t cap, first_write, first_take, second_write, peek_max;
  };
  for (const Case& c : std::vector<Case>{{16, 10, 10, 12, 16},  // wraps: two pieces
                                         {16, 16, 4, 4, 16},    // full, then wraps
                                         {16, 5, 2, 3, 4},      // shown up to max
                                         {8, 8, 8, 8, 8}}) {    // whole ring twice
    auto [a, b] = duplex_pipe(c.cap);
    EXPECT_FALSE(b.reader.try_peek(c.peek_max)) << "empty and open";
    Bytes sent = pattern(c.first_write + c.second_write, 7);
    ASSERT_EQ(a.writer.try_write_some(ByteView(sent).first(c.first_write)), c.first_write);
    auto v = b.reader.try_peek(c.first_take);
    ASSERT_TRUE(v);
    ASSERT_EQ(v->size(), c.first_take);
    b.reader.consume(c.first_take);
    ASSERT_EQ(a.writer.try_write_some(ByteView(sent).subspan(c.first_write)), c.second_write);
    Bytes got(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(c.first_take));
    while (auto w = b.reader.try_peek(c.peek_max)) {
      ASSERT_GT(w->size(), 0u);
      ASSERT_LE(w->size(), c.peek_max);
      got.insert(got.end(), w->first.begin(), w->first.end());
      got.insert(got.end(), w->second.begin(), w->second.end());
      b.reader.consume(w->size());
    }
    EXPECT_EQ(got, sent) << c.cap << " " << c.first_write;
    a.writer.shutdown();
    auto end = b.reader.try_peek(c.peek_max);
    ASSERT_TRUE(end);
    EXPECT_EQ(end->size(), 0u);
  }
}

// A ring grows, up to its limit, when a writer finds too little room; the
// bytes keep their order across the move, and a view the reader holds stays
// where it is until consumed.
TEST(BytePipe, TheRingGrowsToItsLimitButNotUnderTheReadersView) {
  constexpr std::size_t kStart = 65'536, kLimit = 4 * kStart;
  auto [a, b] = duplex_pipe(kLimit);
  Bytes sent = pattern(3 * kLimit, 3), got;
  std::size_t at = 0;
  auto write = [&, &w = a.writer](std::size_t n) {
    std::size_t put = w.try_write_some(ByteView(sent).subspan(at, n));
    at += put;
    return put;
  };
  auto read = [&, &r = b.reader](std::size_t n) {
    auto v = r.try_peek(n);
    if (!v) return std::size_t{0};
    got.insert(got.end(), v->first.begin(), v->first.end());
    got.insert(got.end(), v->second.begin(), v->second.end());
    r.consume(v->size());
    return v->size();
  };
  ASSERT_EQ(write(50'000), 50'000u);
  ASSERT_EQ(read(40'000), 40'000u);
  ASSERT_EQ(write(60'000), 60'000u) << "grown past the start size, the old ring wrapped";
  auto view = b.reader.try_peek(1'000);
  ASSERT_TRUE(view);
  const std::uint8_t* where = view->first.data();
  EXPECT_EQ(write(kLimit), kStart * 2 - 70'000) << "only the room there was, under a view";
  EXPECT_EQ(b.reader.try_peek(1'000)->first.data(), where);
  ASSERT_EQ(read(kLimit), 2 * kStart) << "all of it, in order";
  EXPECT_EQ(write(kLimit), kLimit) << "grown to the limit";
  EXPECT_EQ(write(1), 0u) << "and no further";
  ASSERT_EQ(read(kLimit), kLimit);
  EXPECT_EQ(got, Bytes(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(at)));
  // Room reserved in place grows the same way.
  auto [c, d] = duplex_pipe(kLimit);
  EXPECT_EQ(c.writer.try_reserve().size(), kStart);
  EXPECT_EQ(c.writer.try_reserve(kStart + 1).size(), 2 * kStart);
}

// A task that polls pipes is told of bytes once it found none, of room once
// a write of its found the pipe full, and always of the ends.
TEST(BytePipe, APollerIsToldOnceItRanOutAndOfTheEnds) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto w = Waker::create(co_await asio::this_coro::executor);
    // A lost notification would leave the wait to its far deadline.
    auto told = [w]() -> asio::awaitable<bool> {
      const auto t0 = std::chrono::steady_clock::now();
      co_await w->wait_until(t0 + std::chrono::seconds(20));
      co_return std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10);
    };
    auto [a, b] = duplex_pipe(8);
    b.reader.notify_on_data(w);
    a.writer.notify_on_room(w);
    co_await w->wait_until(std::chrono::steady_clock::now());  // clears the first
    for (int round = 0; round < 3; ++round) {
      EXPECT_FALSE(b.reader.readable());
      EXPECT_EQ(a.writer.try_write_some(pattern(12, round)), 8u);
      EXPECT_TRUE(co_await told()) << "bytes after none, round " << round;
      std::array<std::uint8_t, 3> out{};
      EXPECT_EQ(b.reader.try_read_some(out), 3u);
      EXPECT_TRUE(co_await told()) << "room after a full pipe, round " << round;
      EXPECT_EQ(b.reader.try_read_some(out), 3u);
      EXPECT_EQ(b.reader.try_read_some(out), 2u);
    }
    a.writer.shutdown();
    EXPECT_TRUE(co_await told()) << "end of the bytes";
    auto [c, d] = duplex_pipe(8);
    c.writer.notify_on_room(w);
    d.reader.close();
    EXPECT_TRUE(co_await told()) << "reader gone";
  }());
}

// A poller whose reservation found too little room is told once that much
// is free, or half the ring when it asked more: a reader taking a record at
// a time from a full pipe does not wake it at every record.
TEST(BytePipe, APollerThatReservedIsToldOnceItsRoomIsFree) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto w = Waker::create(co_await asio::this_coro::executor);
    auto told_within = [w](std::chrono::milliseconds limit) -> asio::awaitable<bool> {
      const auto t0 = std::chrono::steady_clock::now();
      co_await w->wait_until(t0 + limit);
      co_return std::chrono::steady_clock::now() - t0 < limit / 2;
    };
    struct Case {
      const char* name;
      std::size_t want;    // what the poller reserves
      std::size_t before;  // taken without telling it
      std::size_t then;    // taken after, which tells it
    };
    for (const Case& c :
         {Case{"a quarter of the ring", 16, 8, 8}, Case{"more than the ring", 200, 24, 8}, Case{"a byte", 1, 0, 1}}) {
      auto [a, b] = duplex_pipe(64);
      a.writer.notify_on_room(w);
      std::array<std::uint8_t, 64> out{};
      EXPECT_EQ(a.writer.try_write_some(pattern(64, 1)), 64u) << c.name;
      // The first room is told whatever was asked.
      EXPECT_EQ(b.reader.try_read_some(std::span(out.data(), 1)), 1u) << c.name;
      EXPECT_TRUE(co_await told_within(std::chrono::seconds(20))) << c.name << ": the first room";
      EXPECT_EQ(a.writer.try_write_some(pattern(1, 2)), 1u) << c.name;
      EXPECT_LT(a.writer.try_reserve(c.want).size(), c.want) << c.name;
      if (c.before > 0) {
        EXPECT_EQ(b.reader.try_read_some(std::span(out.data(), c.before)), c.before) << c.name;
        EXPECT_FALSE(co_await told_within(std::chrono::milliseconds(200))) << c.name << ": told too soon";
      }
      EXPECT_EQ(b.reader.try_read_some(std::span(out.data(), c.then)), c.then) << c.name;
      EXPECT_TRUE(co_await told_within(std::chrono::seconds(20))) << c.name;
    }
  }());
}

// Writes `bytes` made in place where it can: `fill_most` caps what one
// fill makes (0 for no cap) and every `nothing_every`-th fill makes none,
// which the writer then writes the usual way, as a server whose read was
// not cached does.
asio::awaitable<void> write_filled_all(MuxStream& s, const Bytes& bytes, std::size_t fill_most, int nothing_every) {
  std::size_t at = 0;
  int calls = 0;
  while (at < bytes.size()) {
    const bool nothing = nothing_every > 0 && ++calls % nothing_every == 0;
    const PipeFill fill = [&](std::span<const std::span<std::uint8_t>> pieces) {
      if (nothing) return std::size_t{0};
      std::size_t made = 0;
      for (auto piece : pieces) {
        std::size_t n = std::min(piece.size(), bytes.size() - at - made);
        if (fill_most > 0) n = std::min(n, fill_most - made);
        std::memcpy(piece.data(), bytes.data() + at + made, n);
        made += n;
        if (n < piece.size()) break;
      }
      return made;
    };
    std::size_t n = co_await s.writer.write_filled(std::min<std::size_t>(bytes.size() - at, 256 << 10), fill);
    if (n == 0) {
      n = std::min<std::size_t>(bytes.size() - at, 3000);
      co_await s.write_all(ByteView(bytes).subspan(at, n));
    }
    at += n;
  }
}

// Stream data waits for room in a full session pipe and goes on when the
// far side takes bytes: with pipes far smaller than what the streams carry
// at once, every byte arrives, in order, both ways, and no write waits for
// room that has come. Bytes made in place go the same way, mixed with
// bytes written the usual way and with fills that make less than they were
// given room for.
TEST(Mux, StreamsWaitForRoomInAFullSessionPipe) {
  struct Case {
    std::size_t session_pipe;
    int streams;
    std::size_t bytes;
    bool filled = false;  // made in place by write_filled_all
    std::size_t fill_most = 0;
    int nothing_every = 0;
  };
  const Case cases[] = {
      {4'096, 1, 300'000},     // less than one frame of data fits
      {65'536, 3, 900'000},    // several windows, several streams
      {kSessionPipeBuffer, 6, 1'500'000},
      {4'096, 1, 300'000, true},
      {65'536, 2, 900'000, true, 20'000, 4},
      {kSessionPipeBuffer, 1, 1'500'000, true},
      {kSessionPipeBuffer, 3, 1'500'000, true, 5'000, 3},
  };
  for (const auto& c : cases) {
    j8::async::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      MuxPair p(ex, 64, c.session_pipe);
      asio::co_spawn(ex, echo_all(p.server_in), asio::detached);
      auto all = [&]() -> asio::awaitable<bool> {
        std::vector<MuxStream> streams;
        for (int i = 0; i < c.streams; ++i) streams.push_back(co_await p.client.open());
        for (int i = 0; i < c.streams; ++i) {
          if (c.filled) {
            co_await write_filled_all(streams[i], pattern(c.bytes + i, i), c.fill_most, c.nothing_every);
          } else {
            co_await streams[i].write_all(pattern(c.bytes + i, i));
          }
          streams[i].writer.shutdown();
        }
        for (int i = 0; i < c.streams; ++i) {
          if (co_await read_all(streams[i]) != pattern(c.bytes + i, i)) co_return false;
        }
        co_return true;
      };
      auto done = co_await j8::async::with_timeout(std::chrono::seconds(60), all());
      const std::string name = "pipe " + std::to_string(c.session_pipe) + (c.filled ? ", made in place" : "");
      EXPECT_TRUE(done.has_value()) << name << ": a write waited for room that had come";
      if (done) EXPECT_TRUE(*done) << name << ": the echo differs";
    }());
  }
}

TEST(Mux, StreamsCarryDataBothWaysWithHalfClose) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxPair p(ex);
    asio::co_spawn(ex, echo_all(p.server_in), asio::detached);
    // Several streams at once, each larger than the initial window.
    std::vector<MuxStream> streams;
    for (int i = 0; i < 4; ++i) streams.push_back(co_await p.client.open());
    for (int i = 0; i < 4; ++i) {
      auto data = pattern(700'000 + i, i);
      co_await streams[i].write_all(data);
      streams[i].writer.shutdown();
    }
    for (int i = 0; i < 4; ++i) {
      auto got = co_await read_all(streams[i]);
      EXPECT_EQ(got, pattern(700'000 + i, i));
    }
  }());
}

// A user that drops its stream mid-transfer: what still arrives for it, in
// the stream's window, is let go, and the session's other streams carry
// their data past it.
TEST(Mux, BytesForADroppedStreamDoNotHoldUpTheOthers) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxPair p(ex);
    auto sending = co_await p.client.open();
    co_await sending.write_all(pattern(1000, 1));
    auto received = co_await p.server_in->receive();
    EXPECT_TRUE(received);
    std::array<std::uint8_t, 100> some{};
    EXPECT_GT(co_await received->read_some(some), 0u);
    received.reset();
    co_await sending.write_all(pattern(200'000, 3));
    asio::co_spawn(ex, echo_all(p.server_in), asio::detached);
    auto other = co_await p.client.open();
    co_await other.write_all(pattern(300'000, 2));
    other.writer.shutdown();
    EXPECT_EQ(co_await read_all(other), pattern(300'000, 2));
  }());
}

TEST(Mux, OpenLimitEndsTheDriver) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxPair p(ex, 300);
    std::vector<MuxStream> open;
    for (std::size_t i = 0; i < kMaxStreams; ++i) open.push_back(co_await p.client.open());
    try {
      co_await p.client.open();
      ADD_FAILURE() << "the 257th stream opened";
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.kind(), ConnectError::Kind::Mux);
      EXPECT_NE(e.text().find("maximum number of streams reached"), std::string::npos) << e.text();
    }
    try {
      co_await p.client.open();
      ADD_FAILURE();
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.kind(), ConnectError::Kind::Closed);
    }
    // The streams of the ended multiplexer read end-of-stream and refuse writes.
    std::array<std::uint8_t, 4> buf;
    auto n = co_await open[0].read_some(buf);
    EXPECT_EQ(n, 0u);
  }());
}

TEST(Mux, FullInboundQueueClosesTheNewStream) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxPair p(ex, 1);
    auto first = co_await p.client.open();
    const Bytes one{1}, two{2};
    co_await first.write_all(one);
    auto second = co_await p.client.open();
    co_await second.write_all(two);
    // The second never finds room: it ends without data.
    auto got = co_await read_all(second);
    EXPECT_TRUE(got.empty());
    // The first is still queued and works.
    auto s = co_await p.server_in->receive();
    EXPECT_TRUE(s.has_value());
    std::array<std::uint8_t, 1> b;
    auto n = co_await s->read_some(b);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(b[0], 1);
  }());
}

TEST(Mux, DroppingHandlesKeepsAccepting) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    MuxPair p(ex);
    p.server = MuxHandle();  // the machine side drops its only handle
    asio::co_spawn(ex, echo_all(p.server_in), asio::detached);
    auto s = co_await p.client.open();
    const Bytes data{9, 8, 7};
    co_await s.write_all(data);
    s.writer.shutdown();
    auto got = co_await read_all(s);
    EXPECT_EQ(got, data);
  }());
}

// The opener sends its request and then only waits for the answer; the
// other side only waits too (for a person, say) and reads nothing. An
// opener that gives up and drops the stream resets it, and the other side
// sees its writes refused without reading; one that keeps it does not.
TEST(Mux, AStreamDroppedWhileBothSidesWaitIsResetForThePeer) {
  struct Case {
    std::string name;
    bool drop;
  };
  const Case cases[] = {{"opener drops the stream", true}, {"opener keeps waiting", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    j8::async::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      MuxPair p(ex);
      std::optional<MuxStream> opener = co_await p.client.open();
      co_await opener->write_all(pattern(500, 4));
      opener->writer.shutdown();
      auto served = co_await p.server_in->receive();
      EXPECT_TRUE(served);
      if (!served) co_return;
      EXPECT_EQ(co_await read_all(*served), pattern(500, 4));
      if (c.drop) opener.reset();
      bool gone = false;
      for (int i = 0; i < (c.drop ? 500 : 50) && !gone; ++i) {
        co_await j8::async::sleep_for(20ms);
        gone = served->writer.broken();
      }
      EXPECT_EQ(gone, c.drop);
    }());
  }
}

// Bytes made in place wait for the send window in the writer's own task:
// that wait ends, as a broken pipe, once the peer drops the stream or the
// writer's own stream is closed from elsewhere (a server's time limit).
TEST(Mux, AFilledWriteWaitingForTheWindowEndsWhenTheStreamGoes) {
  for (const bool peer_drops : {true, false}) {
    SCOPED_TRACE(peer_drops ? "the peer drops the stream" : "the writer's stream is closed");
    j8::async::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      MuxPair p(ex);
      std::optional<MuxStream> opener = co_await p.client.open();
      co_await opener->write_all(pattern(10, 1));
      auto served = co_await p.server_in->receive();
      EXPECT_TRUE(served);
      if (!served) co_return;
      auto sent = std::make_shared<std::size_t>(0);
      auto broken = std::make_shared<j8::async::Event>();
      asio::co_spawn(
          ex,
          [](MuxStream& s, std::shared_ptr<std::size_t> sent) -> asio::awaitable<void> {
            const PipeFill fill = [](std::span<const std::span<std::uint8_t>> pieces) {
              std::size_t n = 0;
              for (auto piece : pieces) n += piece.size();
              return n;
            };
            for (;;) *sent += co_await s.writer.write_filled(256 << 10, fill);
          }(*served, sent),
          [broken](std::exception_ptr e) {
            if (e) broken->set();
          });
      // The opener reads nothing: the window shuts and the writer waits.
      std::size_t before = SIZE_MAX;
      while (*sent != before) {
        before = *sent;
        co_await j8::async::sleep_for(50ms);
      }
      EXPECT_GT(*sent, 0u);
      if (peer_drops) {
        opener.reset();
      } else {
        served->close();
      }
      EXPECT_TRUE(co_await j8::async::with_timeout(std::chrono::seconds(10), broken->wait()))
          << "the write still waits after " << *sent << " bytes";
    }());
  }
}

// Whether opens come to fail as the connection closed, within two seconds.
asio::awaitable<bool> opens_end_closed(MuxHandle& h) {
  for (int i = 0; i < 100; ++i) {
    try {
      co_await h.open();
    } catch (const ConnectError& e) {
      EXPECT_EQ(e.kind(), ConnectError::Kind::Closed) << e.text();
      co_return true;
    }
    co_await j8::async::sleep_for(20ms);
  }
  co_return false;
}

TEST(Mux, SessionPipeEndClosesEverything) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto in = std::make_shared<Inbound>(1);
    auto [a, b] = duplex_pipe(kSessionPipeBuffer);
    auto h = spawn_mux(ex, std::move(a), false, in);
    auto s = co_await h.open();
    {
      PipeEnd gone = std::move(b);  // the session driver drops its end between frames
    }
    auto got = co_await read_all(s);
    EXPECT_TRUE(got.empty());
    // Later opens fail at once.
    EXPECT_TRUE(co_await opens_end_closed(h)) << "open kept succeeding";
  }());
}

// Bytes for the multiplexer's end of the session pipe, as the session
// driver gives them: written into the pipe, or fed to its reader once it
// waits (the driver feeds only then); `more` as the driver says it.
asio::awaitable<bool> give(PipeWriter& w, ByteView bytes, bool feed, bool more) {
  if (!feed) {
    co_await w.write_all(bytes);
    co_return true;
  }
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (!w.feedable()) {
    if (std::chrono::steady_clock::now() > until) co_return false;
    co_await j8::async::sleep_for(1ms);
  }
  co_return w.try_feed(bytes, more);
}

Bytes frame_bytes(MuxType type, std::uint16_t flags, std::uint32_t id, ByteView body, std::uint32_t length = 0) {
  auto h =
      encode_mux_header({type, flags, id, type == MuxType::Data ? static_cast<std::uint32_t>(body.size()) : length});
  Bytes out(h.begin(), h.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(Mux, AGarbledPipeIsADecodeError) {
  for (const bool fed : {false, true}) {
    SCOPED_TRACE(fed ? "fed" : "written");
    j8::async::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto in = std::make_shared<Inbound>(4);
      auto [a, b] = duplex_pipe(kSessionPipeBuffer);
      auto h = spawn_mux(ex, std::move(a), true, in);
      Bytes junk(12, 0);
      junk[0] = 9;  // unsupported version
      EXPECT_TRUE(co_await give(b.writer, junk, fed, false));
      // The multiplexer ends: its end of the pipe reads end-of-stream, and
      // opens fail (with the driver's error while it ends, then Closed).
      auto rest = co_await read_all(b);
      (void)rest;
      for (int i = 0; i < 100; ++i) {
        try {
          co_await h.open();
          ADD_FAILURE() << "opened";
          co_return;
        } catch (const ConnectError& e) {
          if (e.kind() == ConnectError::Kind::Closed) co_return;
          EXPECT_NE(e.text().find("decode error"), std::string::npos) << e.text();
        }
        co_await j8::async::sleep_for(20ms);
      }
      ADD_FAILURE() << "open never failed with Closed";
    }());
  }
}

// A peer's frames in pieces that split headers and bodies anywhere, written
// into the session pipe, fed to the waiting reader, or each in turn: the
// stream opened gets every byte in order, and the peer's going away then
// ends the connection cleanly.
TEST(Mux, FramesWrittenOrFedInAnyPiecesArriveWhole) {
  enum class Way { written, fed, alternating };
  for (const Way way : {Way::written, Way::fed, Way::alternating}) {
    SCOPED_TRACE(static_cast<int>(way));
    j8::async::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto in = std::make_shared<Inbound>(4);
      auto [a, b] = duplex_pipe(kSessionPipeBuffer);
      auto h = spawn_mux(ex, std::move(a), true, in);
      const Bytes sent = pattern(150'000, 7);
      Bytes wire = frame_bytes(MuxType::WindowUpdate, kSyn, 1, {});
      for (std::size_t at = 0, k = 0; at < sent.size(); ++k) {
        const std::size_t n = std::min(sent.size() - at, std::size_t{1} + (k * 7'919) % kMuxSplitSize);
        const Bytes f = frame_bytes(MuxType::Data, 0, 1, ByteView(sent).subspan(at, n));
        wire.insert(wire.end(), f.begin(), f.end());
        at += n;
        if (k % 5 == 0) {
          const Bytes p = frame_bytes(MuxType::Ping, 0, 0, {}, 77);  // a frame without a body between
          wire.insert(wire.end(), p.begin(), p.end());
        }
      }
      const Bytes fin = frame_bytes(MuxType::Data, kFin, 1, {});
      wire.insert(wire.end(), fin.begin(), fin.end());
      for (std::size_t at = 0, k = 0; at < wire.size(); ++k) {
        const std::size_t n = std::min(wire.size() - at, std::size_t{1} + (k * 104'729) % 20'000);
        const bool feed = way == Way::fed || (way == Way::alternating && k % 2 == 1);
        const bool more = at + n < wire.size() && k % 3 != 0;
        if (!co_await give(b.writer, ByteView(wire).subspan(at, n), feed, more)) {
          ADD_FAILURE() << "the reader did not wait for a feed at byte " << at;
          co_return;
        }
        at += n;
      }
      auto s = co_await in->receive();
      if (!s) {
        ADD_FAILURE() << "no stream";
        co_return;
      }
      EXPECT_EQ(co_await read_all(*s), sent);
      EXPECT_TRUE(co_await give(b.writer, frame_bytes(MuxType::GoAway, 0, 0, {}), way != Way::written, false));
      EXPECT_TRUE(co_await opens_end_closed(h)) << "the peer's going away did not end the connection";
    }());
  }
}

// The frames a multiplexer writes to its end of the session pipe, read
// from the other end: the first `n`, bodies skipped.
asio::awaitable<std::vector<MuxHeader>> first_frames(PipeEnd& end, std::size_t n) {
  std::vector<MuxHeader> out;
  Bytes skip(kMuxSplitSize);
  while (out.size() < n) {
    std::array<std::uint8_t, kMuxHeaderLen> h{};
    for (std::size_t got = 0; got < h.size();) {
      const std::size_t k = co_await end.read_some(std::span(h).subspan(got));
      if (k == 0) co_return out;
      got += k;
    }
    auto d = decode_mux_header(h.data());
    if (!d.header) co_return out;
    for (std::size_t left = d.header->type == MuxType::Data ? d.header->length : 0; left > 0;) {
      const std::size_t k = co_await end.read_some(std::span(skip).first(std::min(left, skip.size())));
      if (k == 0) co_return out;
      left -= k;
    }
    out.push_back(*d.header);
  }
  co_return out;
}

// A request or an answer of a megabyte must not stall after the standard
// 256 KiB for a window update that crosses the relay behind the data: each
// side opens a new stream's receive window to kStreamOpenWindow right after
// the open, before the peer sent or the user read a byte.
TEST(Mux, AStreamsWindowOpensWithTheStream) {
  struct Case {
    const char* name;
    bool server;
    std::uint16_t open_flag;  // of the frame our side writes first
  };
  const Case cases[] = {
      {"the opener", false, kSyn},
      {"the accepter", true, kAck},
  };
  for (const auto& c : cases) {
    j8::async::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto in = std::make_shared<Inbound>(4);
      auto [ours, peer] = duplex_pipe(kSessionPipeBuffer);
      auto h = spawn_mux(ex, std::move(ours), c.server, in);
      std::optional<MuxStream> opened;
      if (c.server) {
        auto syn = encode_mux_header({MuxType::WindowUpdate, kSyn, 1, 0});
        co_await peer.write_all(ByteView(syn.data(), syn.size()));
      } else {
        opened = co_await h.open();
      }
      auto frames = co_await j8::async::with_timeout(std::chrono::seconds(5), first_frames(peer, 2));
      if (!frames || frames->size() != 2) {
        ADD_FAILURE() << c.name << ": no window update before any data";
        co_return;
      }
      const auto& open = (*frames)[0];
      const auto& update = (*frames)[1];
      EXPECT_EQ(open.type, MuxType::WindowUpdate) << c.name;
      EXPECT_EQ(open.flags, c.open_flag) << c.name;
      EXPECT_EQ(update.type, MuxType::WindowUpdate) << c.name;
      EXPECT_EQ(update.flags, 0) << c.name;
      EXPECT_EQ(update.stream, open.stream) << c.name;
      EXPECT_EQ(update.length, kStreamOpenWindow - kDefaultStreamWindow) << c.name;
    }());
  }
}

// The session driver seals each read of at most kMaxChunk bytes of the
// session pipe as one record. A bulk write is framed so that every such read
// ends where a frame ends and no data frame is cut short before the data
// runs out: a frame of kMuxSplitSize bytes of data would leave its last 12
// bytes to a record of their own, and a piece framed short would be one too.
// Read here as the driver reads: what is there, up to kMaxChunk.
TEST(Mux, BulkDataFramesEndWhereTheDriversReadsEnd) {
  struct Case {
    const char* name;
    std::size_t direct;  // written while the send window is open: framed as written
    std::size_t waited;  // written then, into the stream's pipe, framed once a window update came
    bool filled = false;  // `direct` made in place
  };
  const Case cases[] = {
      {"framed as written", 200'000, 0},
      {"waited in the stream's pipe", kDefaultStreamWindow, 200'000},
      {"made in place", 200'000, 0, true},
  };
  for (const auto& c : cases) {
    j8::async::Runtime rt;
    rt.block_on([&]() -> asio::awaitable<void> {
      auto ex = co_await asio::this_coro::executor;
      auto in = std::make_shared<Inbound>(4);
      auto [ours, peer] = duplex_pipe(kSessionPipeBuffer);
      auto h = spawn_mux(ex, std::move(ours), false, in);
      auto st = co_await h.open();
      if (c.filled) {
        co_await write_filled_all(st, pattern(c.direct, 1), 0, 0);
      } else {
        co_await st.write_all(pattern(c.direct, 1));
      }
      if (c.waited > 0) {
        co_await st.write_all(pattern(c.waited, 2));
        auto wu = encode_mux_header({MuxType::WindowUpdate, 0, 1, static_cast<std::uint32_t>(c.waited)});
        co_await peer.write_all(ByteView(wu.data(), wu.size()));
      }
      st.writer.shutdown();

      auto run = [&]() -> asio::awaitable<void> {
        Bytes stream;                   // everything our side wrote
        std::vector<std::size_t> reads; // where each read ended in it
        std::vector<std::pair<std::size_t, MuxHeader>> frames;  // where each frame ends
        std::size_t at = 0;             // the next frame's header
        for (bool fin = false; !fin;) {
          Bytes chunk(kMaxChunk);
          const std::size_t k = co_await peer.read_some(chunk);
          if (k == 0) co_return;
          stream.insert(stream.end(), chunk.begin(), chunk.begin() + k);
          reads.push_back(stream.size());
          while (stream.size() >= at + kMuxHeaderLen) {
            auto d = decode_mux_header(stream.data() + at);
            if (!d.header) {
              ADD_FAILURE() << c.name << ": not a frame at " << at;
              co_return;
            }
            const std::size_t end = at + kMuxHeaderLen + (d.header->type == MuxType::Data ? d.header->length : 0);
            if (stream.size() < end) break;
            frames.emplace_back(end, *d.header);
            at = end;
            if (d.header->flags & kFin) fin = true;
          }
        }
        std::size_t data = 0, data_frames = 0;
        for (const auto& [end, f] : frames) {
          if (f.type != MuxType::Data) continue;
          data += f.length;
          ++data_frames;
        }
        EXPECT_EQ(data, c.direct + c.waited) << c.name;
        for (std::size_t r : reads)
          EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), [&](const auto& f) { return f.first == r; }))
              << c.name << ": a read of the session pipe ends inside a frame, at " << r;
        // Per write, whole frames of kMaxChunk bytes and one more: its first
        // frame fills what the frames before it left of a record.
        const std::size_t body = kMaxChunk - kMuxHeaderLen;
        std::size_t most = 0;
        for (std::size_t w : {c.direct, c.waited})
          if (w > 0) most += (w + body - 1) / body + 1;
        EXPECT_LE(data_frames, most) << c.name << ": data frames cut short before the data ran out";
      };
      EXPECT_TRUE(co_await j8::async::with_timeout(std::chrono::seconds(10), run())) << c.name;
    }());
  }
}

// Against HashiCorp's yamux in Go, over TCP on 127.0.0.1. A missing peer
// fails the test: a skip would pass silently wherever Go is not installed.
struct GoPeer : ::testing::Test {
  std::string peer = binary_dir() + "/remote/shared/j8-connect/yamux_peer";
  void SetUp() override {
    ASSERT_TRUE(std::filesystem::exists(peer))
        << "the Go yamux peer was not built at " << peer
        << " (scripts/install-deps installs golang-go and golang-github-hashicorp-yamux-dev; configure again after)";
  }
};

asio::awaitable<std::shared_ptr<tcp::socket>> accept_one(tcp::acceptor& acc) {
  auto s = std::make_shared<tcp::socket>(co_await acc.async_accept(asio::use_awaitable));
  s->set_option(tcp::no_delay(true));
  co_return s;
}

TEST_F(GoPeer, TheirClientOurServer) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    LineChild go({peer, "client", "127.0.0.1:" + std::to_string(acc.local_endpoint().port()), "8", "600000"});
    auto sock = co_await accept_one(acc);
    auto [a, b] = duplex_pipe(kSessionPipeBuffer);
    pump_socket(sock, std::move(b));
    auto in = std::make_shared<Inbound>(64);
    auto h = spawn_mux(ex, std::move(a), true, in);
    asio::co_spawn(ex, echo_all(in), asio::detached);
    auto line = co_await j8::async::run_blocking([&] { return go.read_line(std::chrono::seconds(120)); });
    EXPECT_EQ(line, "ok 8");
  }());
}

TEST_F(GoPeer, OurClientTheirServer) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    LineChild go({peer, "echo-server", "127.0.0.1:" + std::to_string(acc.local_endpoint().port())});
    auto sock = co_await accept_one(acc);
    auto [a, b] = duplex_pipe(kSessionPipeBuffer);
    pump_socket(sock, std::move(b));
    auto in = std::make_shared<Inbound>(1);
    auto h = spawn_mux(ex, std::move(a), false, in);
    std::vector<MuxStream> streams;
    for (int i = 0; i < 6; ++i) {
      streams.push_back(co_await h.open());
      co_await streams.back().write_all(pattern(500'000, i));
      streams.back().writer.shutdown();
    }
    for (int i = 0; i < 6; ++i) {
      auto got = co_await read_all(streams[i]);
      EXPECT_EQ(got, pattern(500'000, i));
    }
  }());
}

TEST_F(GoPeer, TheirBacklogResetsOurOpen) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    LineChild go({peer, "backlog-server", "127.0.0.1:" + std::to_string(acc.local_endpoint().port())});
    auto sock = co_await accept_one(acc);
    auto [a, b] = duplex_pipe(kSessionPipeBuffer);
    pump_socket(sock, std::move(b));
    auto in = std::make_shared<Inbound>(1);
    auto h = spawn_mux(ex, std::move(a), false, in);
    std::vector<MuxStream> streams;
    for (int i = 0; i < 3; ++i) streams.push_back(co_await h.open());
    // The third is beyond Go's backlog of two: it is reset, and ends empty.
    auto got = co_await read_all(streams[2]);
    EXPECT_TRUE(got.empty());
  }());
}

TEST_F(GoPeer, StreamsBeyondTheLimitAreReset) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    tcp::acceptor acc(ex, {asio::ip::make_address("127.0.0.1"), 0});
    LineChild go({peer, "reset-client", "127.0.0.1:" + std::to_string(acc.local_endpoint().port()),
                  std::to_string(kMaxStreams + 1)});
    auto sock = co_await accept_one(acc);
    auto [a, b] = duplex_pipe(kSessionPipeBuffer);
    pump_socket(sock, std::move(b));
    auto in = std::make_shared<Inbound>(kMaxStreams + 8);
    auto h = spawn_mux(ex, std::move(a), true, in);
    auto line = co_await j8::async::run_blocking([&] { return go.read_line(std::chrono::seconds(120)); });
    EXPECT_EQ(line, "ended connection reset");
    EXPECT_EQ(in->size(), kMaxStreams);
  }());
}

}  // namespace
}  // namespace j8::connect

#include "remote/shared/j8-connect/byte_pipe.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/tests/stopped_strand.hpp"

namespace {

namespace asio = boost::asio;
using j8::async::Event;
using j8::connect::duplex_pipe;
using j8::connect::PipeEnd;

// A frame that owns one end of a pipe shuts its writer down as it is torn
// down, which wakes the reader of the other end; the stopped strand
// destroys that reader's frame inline, and its reader closes the same pipe.
// Done under the pipe's lock, that hung.
TEST(BytePipe, TeardownWithAStoppedExecutorAndWaitersPendingDoesNotHang) {
  Event never;
  for (int round = 0; round < 16; ++round) {
    j8::async::testing::shut_down_with_waiters_parked([&](const auto& strand) {
      for (int i = 0; i < 8; ++i) {
        auto [a, b] = duplex_pipe(65'536);
        asio::co_spawn(strand, [](PipeEnd end, Event& never) -> asio::awaitable<void> {
          co_await never.wait();
        }(std::move(a), never), asio::detached);
        asio::co_spawn(strand, [](PipeEnd end) -> asio::awaitable<void> {
          std::array<std::uint8_t, 64> buf;
          co_await end.read_some(buf);
        }(std::move(b)), asio::detached);
      }
    });
  }
}

void copy_across_threads(std::size_t limit);

// A reader copies what it reads with the pipe's lock released while the
// writer, on another thread, keeps filling the ring and growing it: the
// bytes read are the bytes written, in order, across wraps of the ring and
// its growth from 64 KiB towards its limit.
TEST(BytePipe, AReaderCopyingOnAnotherThreadGetsEveryByteInOrder) {
  // A small limit, reached at once: pieces wrap around the ring. A large
  // one: the ring keeps growing while the reader holds its bytes.
  for (const std::size_t limit : {std::size_t{1} << 20, std::size_t{32} << 20}) {
    SCOPED_TRACE(limit);
    copy_across_threads(limit);
  }
}

void copy_across_threads(std::size_t limit) {
  constexpr std::size_t kTotal = 8u << 20;
  auto [a, b] = duplex_pipe(limit);
  auto byte_at = [](std::size_t i) { return static_cast<std::uint8_t>(i % 251); };
  std::thread writer([&, &w = a.writer] {
    std::vector<std::uint8_t> chunk(70'000);
    std::size_t sent = 0, step = 0;
    while (sent < kTotal) {
      // Sizes that do not divide the ring, so that pieces straddle its end.
      const std::size_t n = std::min(kTotal - sent, 1 + (step++ * 7'919) % chunk.size());
      for (std::size_t i = 0; i < n; ++i) chunk[i] = byte_at(sent + i);
      std::size_t put = w.try_write_some(j8::connect::ByteView(chunk.data(), n));
      if (put == 0) std::this_thread::yield();
      sent += put;
    }
    w.shutdown();
  });
  std::vector<std::uint8_t> buf(300'000);
  std::size_t got = 0, step = 0, wrong = 0;
  for (;;) {
    const std::size_t want = 1 + (step++ * 104'729) % buf.size();
    auto n = b.reader.try_read_some(std::span(buf.data(), want));
    if (!n) {
      std::this_thread::yield();
      continue;
    }
    if (*n == 0) break;
    for (std::size_t i = 0; i < *n; ++i) wrong += buf[i] != byte_at(got + i);
    got += *n;
  }
  writer.join();
  EXPECT_EQ(got, kTotal);
  EXPECT_EQ(wrong, 0u);
}

// A parked reader starts on another worker as soon as bytes come, while the
// writer's turn goes on: woken on the writer's thread, it would run only
// once the writer waits, and the two ends would take turns at the pipe.
TEST(BytePipe, AWokenReaderRunsBesideTheWriter) {
  asio::io_context ctx;
  auto guard = asio::make_work_guard(ctx);
  std::vector<std::thread> workers;
  for (int i = 0; i < 2; ++i) workers.emplace_back([&ctx] { ctx.run(); });
  auto [a, b] = duplex_pipe(65'536);
  Event parked;
  std::atomic<bool> read{false};
  asio::co_spawn(
      j8::async::continuation_strand(ctx.get_executor()),
      [&]() -> asio::awaitable<void> {
        std::array<std::uint8_t, 8> buf{};
        parked.set();
        co_await b.reader.read_some(buf);
        read = true;
      },
      asio::detached);
  while (!parked.is_set()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // parked in its read
  std::promise<bool> seen;
  asio::post(ctx, [&, &w = a.writer] {
    const std::array<std::uint8_t, 8> bytes{1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(w.try_write_some(j8::connect::ByteView(bytes.data(), bytes.size())), 8u);
    // The writer's turn goes on, as one that writes more would.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!read && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    seen.set_value(read.load());
  });
  EXPECT_TRUE(seen.get_future().get()) << "the reader waited for the writer's turn to end";
  guard.reset();
  for (auto& t : workers) t.join();
}

// Bodies committed quietly are readable at once but wake a parked reader
// only when the writer says so, and then all of them at one wake-up.
TEST(BytePipe, QuietCommitsWakeTheReaderOnceWhenTold) {
  asio::io_context ctx;
  auto [a, b] = duplex_pipe(65'536);
  std::size_t got = 0;
  std::array<std::uint8_t, 64> buf{};
  asio::co_spawn(ctx, [](PipeEnd& end, std::array<std::uint8_t, 64>& buf, std::size_t& got) -> asio::awaitable<void> {
    got = co_await end.read_some(buf);
  }(b, buf, got), asio::detached);
  ctx.poll();
  for (std::uint8_t piece = 1; piece <= 3; ++piece) {
    auto room = a.writer.try_reserve(1);
    ASSERT_GE(room.size(), 1u);
    room.first[0] = piece;
    a.writer.commit_quietly(1);
  }
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(got, 0u);
  a.writer.wake_reader();
  ctx.restart();
  ctx.poll();
  ASSERT_EQ(got, 3u);
  EXPECT_EQ(buf[0], 1);
  EXPECT_EQ(buf[2], 3);
  // A reader that polls finds quiet bytes without any wake-up.
  auto room = a.writer.try_reserve(1);
  room.first[0] = 9;
  a.writer.commit_quietly(1);
  auto n = b.reader.try_read_some(buf);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(buf[0], 9);
}

// A writer that wants more room than the ring has while the reader holds a
// view of it: the ring cannot move then, and grows once the view is given
// back, whether the reader consumed what it peeked or copied a read.
TEST(BytePipe, RoomWantedWhileTheReaderHoldsAViewGrowsTheRingAfterwards) {
  for (const bool by_read : {false, true}) {
    SCOPED_TRACE(by_read ? "read" : "peek");
    auto [a, b] = duplex_pipe(1'048'576);
    std::vector<std::uint8_t> bytes(60'000);
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7);
    ASSERT_EQ(a.writer.try_write_some(bytes), bytes.size());
    auto view = b.reader.try_peek(bytes.size());
    ASSERT_TRUE(view.has_value());
    const std::size_t start_room = a.writer.try_reserve(0).size();
    EXPECT_LT(a.writer.try_reserve(200'000).size(), 200'000u);
    EXPECT_TRUE(std::equal(view->first.begin(), view->first.end(), bytes.begin())) << "the view moved";
    if (by_read) {
      std::vector<std::uint8_t> out(bytes.size());
      ASSERT_EQ(b.reader.try_read_some(out).value_or(0), bytes.size());
      EXPECT_EQ(out, bytes);
    } else {
      b.reader.consume(view->size());
    }
    EXPECT_GE(a.writer.try_reserve(0).size(), 200'000u);
    EXPECT_GT(a.writer.try_reserve(0).size(), start_room + bytes.size());
  }
}

// Room the writer reserved while the reader held a view stays where it is
// when the view is given back: the writer fills it and commits after.
TEST(BytePipe, ReservedRoomStaysPutWhenTheReaderGivesBackItsView) {
  for (const bool by_read : {false, true}) {
    SCOPED_TRACE(by_read ? "read" : "peek");
    auto [a, b] = duplex_pipe(1'048'576);
    std::vector<std::uint8_t> first(60'000, 1);
    ASSERT_EQ(a.writer.try_write_some(first), first.size());
    auto view = b.reader.try_peek(first.size());
    ASSERT_TRUE(view.has_value());
    const j8::connect::PipeRoom room = a.writer.try_reserve(200'000);
    ASSERT_GE(room.first.size(), 1000u);
    if (by_read) {
      std::vector<std::uint8_t> out(first.size());
      ASSERT_EQ(b.reader.try_read_some(out).value_or(0), first.size());
    } else {
      b.reader.consume(view->size());
    }
    for (std::size_t i = 0; i < 1000; ++i) room.first[i] = static_cast<std::uint8_t>(i * 13 + 5);
    a.writer.commit(1000);
    std::vector<std::uint8_t> got(1000);
    ASSERT_EQ(b.reader.try_read_some(got).value_or(0), got.size());
    for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], static_cast<std::uint8_t>(i * 13 + 5)) << i;
    EXPECT_GE(a.writer.try_reserve(0).size(), 200'000u) << "the ring grows at the writer's next call";
  }
}

// A reader's pass-through gets the writer's bytes while nothing is
// buffered, and only then: what it leaves goes into the buffer, and later
// writes stay behind that until the reader took it, so that the bytes of
// the sink and of the buffer together are the bytes written, in order.
TEST(BytePipe, PassThroughTakesBytesOnlyWhileNothingIsBuffered) {
  struct Case {
    const char* name;
    std::size_t sink_takes;   // per offer, at most
    int refused_offer;        // the offer (from 0) it takes nothing of, or -1
    std::vector<std::size_t> writes;
    std::size_t want_sunk;
    std::size_t want_buffered;
  };
  const Case cases[] = {
      {"takes everything", SIZE_MAX, -1, {100, 200}, 300, 0},
      {"takes part of each offer", 30, -1, {100, 200}, 300, 0},
      // The later write would be taken if offered: it has to wait behind
      // the buffered bytes instead.
      {"refuses its first offer", SIZE_MAX, 0, {100, 200}, 0, 300},
      {"refuses an offer in the middle of a write", 30, 1, {100, 200}, 30, 270},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [a, b] = duplex_pipe(65'536);
    std::vector<std::uint8_t> sunk;
    int offers = 0;
    b.reader.pass_through([&](j8::connect::ByteView data) -> asio::awaitable<std::size_t> {
      const std::size_t n = offers++ == c.refused_offer ? 0 : std::min(data.size(), c.sink_takes);
      sunk.insert(sunk.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(n));
      co_return n;
    });
    std::vector<std::uint8_t> written;
    for (std::size_t w : c.writes)
      for (std::size_t i = 0; i < w; ++i) written.push_back(static_cast<std::uint8_t>(written.size() * 7));
    bool done = false;
    asio::co_spawn(ctx, [](j8::connect::PipeWriter& w, const std::vector<std::uint8_t>& bytes,
                           std::vector<std::size_t> sizes, bool& done) -> asio::awaitable<void> {
      std::size_t at = 0;
      for (std::size_t s : sizes) {
        co_await w.write_all(j8::connect::ByteView(bytes).subspan(at, s));
        at += s;
      }
      done = true;
    }(a.writer, written, c.writes, done), asio::detached);
    ctx.run();
    ASSERT_TRUE(done);
    std::vector<std::uint8_t> buffered(written.size());
    const std::size_t n = b.reader.try_read_some(buffered).value_or(0);
    buffered.resize(n);
    EXPECT_EQ(sunk.size(), c.want_sunk);
    EXPECT_EQ(buffered.size(), c.want_buffered);
    std::vector<std::uint8_t> all = sunk;
    all.insert(all.end(), buffered.begin(), buffered.end());
    EXPECT_EQ(all, written);
  }
}

// A feed takes the writer's bytes only while the reader waits for it with
// nothing buffered; bytes written meanwhile wait in the ring and wake the
// reader, which sees them before anything fed later. A feed that gives up
// wakes its reader with nothing, and the writer's bytes are then buffered;
// a reader gone takes its feed with it.
TEST(BytePipe, AFeedTakesBytesOnlyWhileItsReaderWaits) {
  asio::io_context ctx;
  auto [a, b] = duplex_pipe(65'536);
  auto& w = a.writer;
  std::vector<std::uint8_t> fed;
  std::vector<bool> mores;
  bool give_up = false;
  b.reader.feed_while_waiting([&](j8::connect::ByteView data, bool more) {
    fed.insert(fed.end(), data.begin(), data.end());
    mores.push_back(more);
    return !give_up;
  });
  const std::vector<std::uint8_t> one{1, 2, 3}, two{4, 5}, three{6};
  EXPECT_FALSE(w.feedable()) << "the reader is not waiting yet";
  EXPECT_FALSE(w.try_feed(one, false));

  std::vector<std::optional<std::vector<std::uint8_t>>> seen;  // what each wait ended with
  // Its parameters, not captures: the lambda is gone once it started.
  asio::co_spawn(
      ctx,
      [](j8::connect::PipeReader& r, auto& seen) -> asio::awaitable<void> {
        for (;;) {
          auto v = co_await r.peek_some_fed(1'024);
          if (!v) {
            seen.emplace_back(std::nullopt);
            continue;
          }
          std::vector<std::uint8_t> got(v->first.begin(), v->first.end());
          got.insert(got.end(), v->second.begin(), v->second.end());
          r.consume(got.size());
          seen.emplace_back(got);
          if (got.empty()) co_return;
        }
      }(b.reader, seen),
      asio::detached);
  ctx.poll();  // the reader waits
  EXPECT_TRUE(w.feedable());
  EXPECT_TRUE(w.try_feed(one, true));
  EXPECT_TRUE(w.try_feed(two, false));
  ctx.poll();
  EXPECT_TRUE(seen.empty()) << "a fed reader is not woken";

  EXPECT_EQ(w.try_write_some(three), 1u);
  EXPECT_FALSE(w.feedable()) << "bytes are buffered";
  EXPECT_FALSE(w.try_feed(two, false));
  ctx.poll();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], std::vector<std::uint8_t>({6}));

  give_up = true;
  EXPECT_TRUE(w.try_feed(three, false));
  ctx.poll();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1], std::nullopt) << "the reader learns the feed gave up";
  EXPECT_FALSE(w.feedable());
  EXPECT_EQ(fed, std::vector<std::uint8_t>({1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(mores, std::vector<bool>({true, false, false}));

  EXPECT_EQ(w.try_write_some(one), 3u);
  w.shutdown();
  ctx.run();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[2], std::vector<std::uint8_t>({1, 2, 3}));
  EXPECT_EQ(seen[3], std::vector<std::uint8_t>{});

  auto [c, d] = duplex_pipe(65'536);
  auto held = std::make_shared<int>(0);
  d.reader.feed_while_waiting([held](j8::connect::ByteView, bool) { return true; });
  EXPECT_EQ(held.use_count(), 2);
  d.reader.close();
  EXPECT_EQ(held.use_count(), 1) << "the pipe still holds the feed of a reader gone";
  EXPECT_FALSE(c.writer.try_feed(one, false));
}

// Bytes made in place go to the reader's fill sink while nothing is
// buffered, else into the free space of the ring (in two pieces where it
// wraps), and a fill that makes nothing writes nothing.
TEST(BytePipe, FilledWritesAreMadeInTheSinkOrTheRing) {
  struct Case {
    const char* name;
    bool sink;                // the reader has a fill sink
    bool sink_declines;       // which takes nothing
    std::size_t read_before;  // bytes written and read first, moving the ring's tail
    std::size_t max;          // asked of write_filled
    std::size_t can_make;     // the fill makes at most this many
    std::size_t want_made;
    std::size_t want_pieces;  // the pieces of room the fill was given
    std::size_t want_sunk;
  };
  const Case cases[] = {
      {"into the ring", false, false, 0, 1000, SIZE_MAX, 1000, 1, 0},
      {"into the ring where it wraps", false, false, 60'000, 10'000, SIZE_MAX, 10'000, 2, 0},
      {"a fill that makes less", false, false, 60'000, 10'000, 3'000, 3'000, 2, 0},
      {"a fill that makes nothing", false, false, 0, 1000, 0, 0, 1, 0},
      {"into the sink", true, false, 0, 1000, SIZE_MAX, 1000, 1, 1000},
      {"the sink declines: into the ring", true, true, 0, 1000, SIZE_MAX, 1000, 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    auto [a, b] = duplex_pipe(65'536);
    std::vector<std::uint8_t> sunk;
    if (c.sink) {
      b.reader.pass_through([](j8::connect::ByteView) -> asio::awaitable<std::size_t> { co_return 0; },
                            [&](std::size_t max, const j8::connect::PipeFill& fill) -> asio::awaitable<std::size_t> {
                              if (c.sink_declines) co_return 0;
                              std::vector<std::uint8_t> room(max);
                              const std::array<std::span<std::uint8_t>, 1> pieces{std::span(room)};
                              const std::size_t n = fill(pieces);
                              sunk.insert(sunk.end(), room.begin(), room.begin() + static_cast<std::ptrdiff_t>(n));
                              co_return n;
                            });
    }
    if (c.read_before > 0) {
      std::vector<std::uint8_t> skip(c.read_before);
      ASSERT_EQ(a.writer.try_write_some(skip), skip.size());
      ASSERT_EQ(b.reader.try_read_some(skip).value_or(0), skip.size());
    }
    std::size_t made = 0, pieces = 0, offered = 0;
    const j8::connect::PipeFill fill = [&](std::span<const std::span<std::uint8_t>> room) {
      for (auto piece : room) {
        pieces += piece.empty() ? 0 : 1;
        offered += piece.size();
      }
      std::size_t n = 0;
      for (auto piece : room) {
        for (auto& byte : piece) {
          if (n == c.can_make) return n;
          byte = static_cast<std::uint8_t>(n++ * 7 + 1);
        }
      }
      return n;
    };
    asio::co_spawn(
        ctx, [&]() -> asio::awaitable<void> { made = co_await a.writer.write_filled(c.max, fill); }, asio::detached);
    ctx.run();
    EXPECT_EQ(made, c.want_made);
    EXPECT_EQ(pieces, c.want_pieces);
    EXPECT_LE(offered, c.max) << "room past max was offered";
    std::vector<std::uint8_t> buffered(c.max);
    buffered.resize(b.reader.try_read_some(buffered).value_or(0));
    EXPECT_EQ(sunk.size(), c.want_sunk);
    std::vector<std::uint8_t> all = sunk;
    all.insert(all.end(), buffered.begin(), buffered.end());
    ASSERT_EQ(all.size(), c.want_made);
    for (std::size_t i = 0; i < all.size(); ++i) ASSERT_EQ(all[i], static_cast<std::uint8_t>(i * 7 + 1)) << i;
  }
}

// A sink that takes no more ends the write as a broken pipe does; a reader
// that closed no longer offers its sink anything.
TEST(BytePipe, PassThroughRefusalAndCloseBreakTheWrite) {
  for (const bool close_first : {false, true}) {
    SCOPED_TRACE(close_first ? "reader closed" : "sink refuses");
    asio::io_context ctx;
    auto [a, b] = duplex_pipe(65'536);
    int offers = 0;
    b.reader.pass_through([&](j8::connect::ByteView) -> asio::awaitable<std::size_t> {
      ++offers;
      throw j8::connect::BrokenPipe();
      co_return 0;
    });
    if (close_first) b.reader.close();
    bool broken = false;
    asio::co_spawn(ctx, [](j8::connect::PipeWriter& w, bool& broken) -> asio::awaitable<void> {
      const std::array<std::uint8_t, 3> bytes{1, 2, 3};
      try {
        co_await w.write_all(bytes);
      } catch (const j8::connect::BrokenPipe&) {
        broken = true;
      }
    }(a.writer, broken), asio::detached);
    ctx.run();
    EXPECT_TRUE(broken);
    EXPECT_EQ(offers, close_first ? 0 : 1);
  }
}

}  // namespace

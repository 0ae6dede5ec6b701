#include "remote/shared/j8-connect/byte_pipe.hpp"

#include <array>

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

}  // namespace

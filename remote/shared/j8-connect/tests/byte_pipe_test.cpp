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

}  // namespace

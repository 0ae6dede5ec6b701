#include "remote/shared/j8-connect/byte_pipe.hpp"

#include <array>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/async/sync.hpp"

namespace {

namespace asio = boost::asio;
using j8::async::Event;
using j8::connect::duplex_pipe;
using j8::connect::PipeEnd;

// Shuts a context's services down as its destructor would, newest first.
struct ClosingContext : asio::io_context {
  void shut_down() { shutdown(); }
};

// The daemon's shutdown order: the strand service stops before the
// registry of parked waiters destroys their frames. A frame that owns one
// end of a pipe then shuts its writer down, which wakes the reader of the
// other end; the stopped strand destroys that reader's frame inline, and
// its reader closes the same pipe. Done under the pipe's lock, that hung.
TEST(BytePipe, TeardownWithAStoppedExecutorAndWaitersPendingDoesNotHang) {
  for (int round = 0; round < 16; ++round) {
    auto ctx = std::make_unique<ClosingContext>();
    Event warm;
    asio::co_spawn(*ctx, [](Event& e) -> asio::awaitable<void> { co_await e.wait(); }(warm), asio::detached);
    ctx->poll();
    warm.set();
    ctx->restart();
    ctx->poll();
    Event never;
    {
      auto strand = asio::make_strand(*ctx);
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
    }
    ctx->restart();
    ctx->poll();
    ctx->shut_down();
    ctx.reset();
  }
}

}  // namespace

// Tears a context down the way the daemon's shutdown does, for tests of
// what our primitives do with waiters still parked.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include "base/async/sync.hpp"

namespace j8::async::testing {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

// `park` spawns coroutines on the strand that park on our primitives. The
// context is then shut down: its services stop newest first, so the strand
// service stops before the registry of parked waiters (made by a warm-up
// wait before the strand) destroys their frames, and a waiter woken by one
// frame's teardown has its handler destroyed inline by the stopped strand.
inline void shut_down_with_waiters_parked(const std::function<void(const Strand&)>& park) {
  struct ClosingContext : boost::asio::io_context {
    void shut_down() { shutdown(); }
  };
  auto ctx = std::make_unique<ClosingContext>();
  Event warm;
  boost::asio::co_spawn(*ctx, [](Event& e) -> boost::asio::awaitable<void> { co_await e.wait(); }(warm),
                        boost::asio::detached);
  ctx->poll();
  warm.set();
  ctx->restart();
  ctx->poll();
  {
    Strand strand = boost::asio::make_strand(*ctx);
    park(strand);
  }
  ctx->restart();
  ctx->poll();
  ctx->shut_down();
  ctx.reset();
}

}  // namespace j8::async::testing

/*
 * Runs coroutines through on_own_strand and checks that races between two timers finish properly
 * on several workers, that results, errors and cancellation cross the strand, and that a caller
 * already on a strand stays on it. The first test counts race winners across many tasks; the
 * others compare what comes back to the caller.
 */
#include "base/async/own_strand.hpp"

#include <atomic>
#include <latch>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "base/async/async.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using j8::async::Runtime;

// Both branches of each race end at the same instant, so that on the
// workers they would end on two threads at once.
TEST(OwnStrand, RacesWhoseBranchesEndTogetherOnTheWorkers) {
  Runtime rt(j8::async::RuntimeOptions{.worker_threads = 4});
  constexpr int kTasks = 8, kRaces = 200;
  std::atomic<int> first{0}, second{0};
  std::latch done(kTasks);
  for (int t = 0; t < kTasks; ++t) {
    j8::async::spawn(rt.executor(), [](std::atomic<int>& first, std::atomic<int>& second,
                                       std::latch& done) -> asio::awaitable<void> {
      using namespace asio::experimental::awaitable_operators;
      auto ex = co_await asio::this_coro::executor;
      for (int i = 0; i < kRaces; ++i) {
        const auto at = std::chrono::steady_clock::now() + 200us;
        asio::steady_timer a(ex, at), b(ex, at);
        // Each wait stores its error here instead of throwing, so the losing timer's cancellation
        // does not surface as an exception.
        boost::system::error_code ea, eb;
        auto r = co_await j8::async::on_own_strand(a.async_wait(asio::redirect_error(asio::use_awaitable, ea)) ||
                                                   b.async_wait(asio::redirect_error(asio::use_awaitable, eb)));
        ++(r.index() == 0 ? first : second);
      }
      done.count_down();
    }(first, second, done));
  }
  // The tasks hold references to the counters and the latch, so the test must not go on before all
  // eight have counted down.
  done.wait();
  // Either timer may win, so only the sum is fixed: 8 tasks times 200 races gives 1600.
  EXPECT_EQ(first + second, kTasks * kRaces);
}

TEST(OwnStrand, ResultsFailuresAndCancellationPassThrough) {
  Runtime rt;
  rt.block_on([]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await j8::async::on_own_strand([]() -> asio::awaitable<int> { co_return 7; }()), 7);
    EXPECT_THROW(co_await j8::async::on_own_strand([]() -> asio::awaitable<void> {
      throw j8::Error("inner failed");
      // Never reached, but it makes the lambda a coroutine, so the error is thrown when awaited
      // and not by the call itself.
      co_return;
    }()),
                 j8::Error);
    // The caller's time limit cancels what waits on the strand.
    EXPECT_FALSE(co_await j8::async::with_timeout(20ms, j8::async::on_own_strand(j8::async::sleep_for(1h))));
  }());
}

TEST(OwnStrand, OnAStrandAlreadyTheRaceStaysThere) {
  Runtime rt;
  auto strand = j8::async::own_strand(rt.executor());
  rt.block_on(asio::co_spawn(
      strand,
      []() -> asio::awaitable<void> {
        auto outer = co_await asio::this_coro::executor;
        auto inner = co_await j8::async::on_own_strand(
            []() -> asio::awaitable<asio::any_io_executor> { co_return co_await asio::this_coro::executor; }());
        // Executors compare equal here only if no new strand was put around the inner coroutine.
        EXPECT_TRUE(inner == outer);
      }(),
      asio::use_awaitable));
}

}  // namespace

/*
 * Runs sleeps and time-outs on a real Runtime and checks which outcome the caller sees: a value,
 * nothing, or an exception. Flags set after a child's wait show whether the child ran past it.
 */
#include "base/async/async.hpp"

#include <gtest/gtest.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using j8::async::Runtime;

TEST(Time, SleepForWaitsAtLeastTheDuration) {
  Runtime rt;
  auto start = std::chrono::steady_clock::now();
  rt.block_on(j8::async::sleep_for(30ms));
  // Only a lower bound is checked, since a loaded machine may wake the sleeper late.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(Time, WithTimeoutGivesTheResultOrNothing) {
  Runtime rt;
  rt.block_on([]() -> asio::awaitable<void> {
    auto fast = co_await j8::async::with_timeout(10s, []() -> asio::awaitable<int> {
      co_await j8::async::sleep_for(1ms);
      co_return 5;
    }());
    EXPECT_EQ(fast, std::optional<int>(5));

    // Lives in the outer frame, so it can be read after the child has ended.
    bool slow_finished = false;
    auto slow = co_await j8::async::with_timeout(20ms, [](bool& f) -> asio::awaitable<int> {
      co_await j8::async::sleep_for(1h);
      f = true;
      co_return 6;
    }(slow_finished));
    EXPECT_EQ(slow, std::nullopt);
    EXPECT_FALSE(slow_finished);

    // A child without a value yields just true for finished or false for timed out.
    EXPECT_TRUE(co_await j8::async::with_timeout(10s, j8::async::sleep_for(1ms)));
    EXPECT_FALSE(co_await j8::async::with_timeout(10ms, j8::async::sleep_for(1h)));

    EXPECT_THROW(co_await j8::async::timeout_or_throw(10ms, j8::async::sleep_for(1h)),
                 j8::async::TimedOut);
    EXPECT_THROW(co_await j8::async::with_timeout(10s, []() -> asio::awaitable<int> {
      throw j8::Error("inner failed");
      // Never reached, but it makes the lambda a coroutine, so the error is thrown inside the
      // child and not while the argument is built.
      co_return 1;
    }()), j8::Error);
  }());
}

TEST(Time, ATimedOutChildThatIgnoresCancellationIsWaitedFor) {
  Runtime rt;
  rt.block_on([]() -> asio::awaitable<void> {
    std::atomic<bool> done{false};
    // Blocking work cannot be interrupted; the time-out still waits for it.
    auto r = co_await j8::async::with_timeout(5ms, [](std::atomic<bool>& d) -> asio::awaitable<int> {
      co_await j8::async::run_blocking([] { std::this_thread::sleep_for(50ms); });
      d = true;
      co_return 1;
    }(done));
    EXPECT_TRUE(done);
    // The child's result is kept although it came at about 50 ms against a 5 ms limit, so a late
    // finish still counts as a result.
    EXPECT_EQ(r, std::optional<int>(1));
  }());
}

TEST(Time, CancellingTheCallerCancelsTheChild) {
  Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    bool child_finished = false;
    auto task = j8::async::spawn_cancellable(rt.executor(), [](bool& f) -> asio::awaitable<void> {
      co_await j8::async::with_timeout(1h, [](bool& f) -> asio::awaitable<void> {
        co_await j8::async::sleep_for(1h);
        f = true;
      }(f));
    }(child_finished));
    // Gives the task time to reach the inner sleep, so the cancellation has to pass through
    // with_timeout.
    co_await j8::async::sleep_for(10ms);
    task.cancel();
    EXPECT_THROW(co_await task.join(), boost::system::system_error);
    EXPECT_FALSE(child_finished);
  }());
}

}  // namespace

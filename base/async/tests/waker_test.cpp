#include "base/async/waker.hpp"

#include <thread>

#include <boost/system/system_error.hpp>
#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using j8::async::Runtime;
using j8::async::RuntimeOptions;
using j8::async::Waker;

// How a notification meets a wait, for both kinds of waker: each wait must
// end at the notification (or at once for one that came first), never hold
// on to its far deadline.
TEST(Waker, ANotificationEndsTheWaitItMeets) {
  enum class When { before_the_wait, during_the_wait, during_a_wait_without_deadline };
  struct Case {
    const char* name;
    bool exact;
    When when;
  };
  const Case cases[] = {
      {"plain, before", false, When::before_the_wait},
      {"plain, during", false, When::during_the_wait},
      {"plain, no deadline", false, When::during_a_wait_without_deadline},
      {"exact, before", true, When::before_the_wait},
      {"exact, during", true, When::during_the_wait},
      {"exact, no deadline", true, When::during_a_wait_without_deadline},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Runtime rt(RuntimeOptions{.worker_threads = 1});
    Clock::duration waited{};
    rt.block_on([&]() -> asio::awaitable<void> {
      auto strand = j8::async::own_strand(rt.executor());
      auto run = [](asio::any_io_executor strand, Case c, Clock::duration& waited) -> asio::awaitable<void> {
        auto waker = Waker::create(strand, c.exact);
        std::optional<Clock::time_point> deadline;
        if (c.when != When::during_a_wait_without_deadline) deadline = Clock::now() + 20s;
        if (c.when == When::before_the_wait) waker->notify();
        std::thread notifier([waker, c] {
          if (c.when == When::before_the_wait) return;
          std::this_thread::sleep_for(20ms);
          waker->notify();
        });
        const auto start = Clock::now();
        co_await waker->wait_until(deadline);
        waited = Clock::now() - start;
        notifier.join();
      };
      co_await j8::async::run_on(strand, run(strand, c, waited));
    }());
    EXPECT_LT(waited, 5s);
  }
}

// An exact waker's deadlines, one after another with notifications between
// them: each deadline that no notification ends holds in full, and a
// notification taken by one wait does not end the next.
TEST(Waker, ExactWakerHoldsEachDeadlineBetweenNotifications) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  std::vector<Clock::duration> waits;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto strand = j8::async::own_strand(rt.executor());
    auto run = [](asio::any_io_executor strand, std::vector<Clock::duration>& waits) -> asio::awaitable<void> {
      auto waker = Waker::create(strand, true);
      for (int round = 0; round < 3; ++round) {
        std::thread notifier([waker] {
          std::this_thread::sleep_for(10ms);
          waker->notify();
        });
        co_await waker->wait_until(Clock::now() + 20s);  // ended by the notification
        notifier.join();
        const auto start = Clock::now();
        co_await waker->wait_until(start + 40ms);
        waits.push_back(Clock::now() - start);
      }
    };
    co_await j8::async::run_on(strand, run(strand, waits));
  }());
  ASSERT_EQ(waits.size(), 3u);
  for (auto w : waits) EXPECT_GE(w, 40ms);
}

// A task cancelled while it waits leaves the wait at once.
TEST(Waker, ACancelledTaskLeavesItsExactWait) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  Clock::duration waited{};
  rt.block_on([&]() -> asio::awaitable<void> {
    auto strand = j8::async::own_strand(rt.executor());
    auto waker = Waker::create(strand, true);
    auto task = j8::async::spawn_cancellable(
        strand, [](std::shared_ptr<Waker> waker, Clock::duration& waited) -> asio::awaitable<void> {
          const auto start = Clock::now();
          co_await waker->wait_until(Clock::now() + 20s);
          waited = Clock::now() - start;
        }(waker, waited));
    asio::steady_timer pause(rt.executor(), 20ms);
    co_await pause.async_wait(asio::use_awaitable);
    task.cancel();
    try {
      co_await task.join();
    } catch (const boost::system::system_error&) {
      // Ended by its cancellation.
    }
  }());
  EXPECT_LT(waited, 5s);
}

}  // namespace

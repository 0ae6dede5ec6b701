#include "base/async/async.hpp"

#include <future>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "base/async/tests/stopped_strand.hpp"
#include "base/async/waker.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using j8::async::Channel;
using j8::async::Event;
using j8::async::Mutex;
using j8::async::Runtime;
using j8::async::RuntimeOptions;
using j8::async::TaskHandle;

asio::awaitable<void> join_all(std::vector<TaskHandle>& tasks) {
  for (auto& t : tasks) co_await t.join();
}

TEST(Mutex, HeldAcrossWaitsUnderContentionFromManyThreads) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  Mutex m;
  int counter = 0;      // guarded by m only
  int holders = 0;      // guarded by m only
  std::atomic<int> overlap{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    std::vector<TaskHandle> tasks;
    for (int t = 0; t < 64; ++t) {
      tasks.push_back(j8::async::spawn_cancellable(
          rt.executor(), [](Mutex& m, int& counter, int& holders,
                            std::atomic<int>& overlap) -> asio::awaitable<void> {
            for (int i = 0; i < 20; ++i) {
              auto guard = co_await m.scoped_lock();
              if (++holders != 1) ++overlap;
              int seen = counter;
              co_await j8::async::sleep_for(0ms);  // hop threads while holding
              counter = seen + 1;
              --holders;
            }
          }(m, counter, holders, overlap)));
    }
    co_await join_all(tasks);
  }());
  EXPECT_EQ(counter, 64 * 20);
  EXPECT_EQ(overlap, 0);
}

TEST(Mutex, HandsOverInTheOrderOfRequests) {
  asio::io_context ctx;
  Mutex m;
  std::vector<int> order;
  ASSERT_TRUE(m.try_lock());
  for (int i = 0; i < 8; ++i) {
    asio::co_spawn(ctx, [](Mutex& m, std::vector<int>& order, int i) -> asio::awaitable<void> {
      co_await m.lock();
      order.push_back(i);
      m.unlock();
    }(m, order, i), asio::detached);
  }
  ctx.poll();  // all eight are now queued
  EXPECT_TRUE(order.empty());
  EXPECT_FALSE(m.try_lock());
  m.unlock();
  ctx.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_TRUE(m.try_lock());
}

TEST(Mutex, ACancelledWaiterDoesNotTakeTheLock) {
  Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    Mutex m;
    co_await m.lock();
    auto waiter = j8::async::spawn_cancellable(rt.executor(), [](Mutex& m) -> asio::awaitable<void> {
      co_await m.lock();
      ADD_FAILURE() << "cancelled waiter got the lock";
    }(m));
    co_await j8::async::sleep_for(10ms);
    waiter.cancel();
    EXPECT_THROW(co_await waiter.join(), boost::system::system_error);
    m.unlock();
    EXPECT_TRUE(m.try_lock());
    m.unlock();
  }());
}

TEST(Channel, KeepsEachProducersOrderAcrossThreads) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  constexpr int producers = 8, per = 500;
  Channel<std::pair<int, int>> ch(16);  // bounded: senders wait
  std::vector<int> next(producers, 0);
  int received = 0;
  rt.block_on([&]() -> asio::awaitable<void> {
    std::vector<TaskHandle> tasks;
    for (int p = 0; p < producers; ++p) {
      tasks.push_back(j8::async::spawn_cancellable(
          rt.executor(), [](Channel<std::pair<int, int>>& ch, int p) -> asio::awaitable<void> {
            for (int i = 0; i < per; ++i) co_await ch.send({p, i});
          }(ch, p)));
    }
    auto closer = j8::async::spawn_cancellable(
        rt.executor(), [](std::vector<TaskHandle>& tasks,
                          Channel<std::pair<int, int>>& ch) -> asio::awaitable<void> {
          co_await join_all(tasks);
          ch.close();
        }(tasks, ch));
    while (auto item = co_await ch.receive()) {
      auto [p, i] = *item;
      EXPECT_EQ(next[p], i) << "producer " << p;
      next[p] = i + 1;
      ++received;
      EXPECT_LE(ch.size(), 16u);
    }
    co_await closer.join();
  }());
  EXPECT_EQ(received, producers * per);
}

TEST(Channel, CloseDrainsThenEndsAndRefusesSends) {
  Runtime rt;
  rt.block_on([]() -> asio::awaitable<void> {
    Channel<std::string> ch;
    EXPECT_TRUE(ch.try_send("a"));
    co_await ch.send("b");
    ch.close();
    EXPECT_FALSE(ch.try_send("c"));
    EXPECT_THROW(co_await ch.send("d"), j8::async::ChannelClosed);
    EXPECT_EQ(co_await ch.receive(), std::optional<std::string>("a"));
    EXPECT_EQ(ch.try_receive(), std::optional<std::string>("b"));
    EXPECT_EQ(co_await ch.receive(), std::nullopt);
  }());
}

TEST(Channel, ACancelledReceiverLosesNoItem) {
  Runtime rt(RuntimeOptions{.worker_threads = 2});
  rt.block_on([&]() -> asio::awaitable<void> {
    Channel<int> ch;
    auto first = j8::async::spawn_cancellable(rt.executor(), [](Channel<int>& ch) -> asio::awaitable<void> {
      co_await ch.receive();
      ADD_FAILURE() << "cancelled receiver got an item";
    }(ch));
    co_await j8::async::sleep_for(10ms);
    first.cancel();
    EXPECT_THROW(co_await first.join(), boost::system::system_error);
    ch.try_send(7);
    EXPECT_EQ(co_await ch.receive(), std::optional<int>(7));
  }());
}

TEST(Event, WakesWaitersBeforeAndAfterSet) {
  Runtime rt(RuntimeOptions{.worker_threads = 3});
  rt.block_on([&]() -> asio::awaitable<void> {
    Event ev;
    std::atomic<int> woken{0};
    std::vector<TaskHandle> tasks;
    for (int i = 0; i < 10; ++i) {
      tasks.push_back(j8::async::spawn_cancellable(
          rt.executor(), [](Event& ev, std::atomic<int>& woken) -> asio::awaitable<void> {
            co_await ev.wait();
            ++woken;
          }(ev, woken)));
    }
    co_await j8::async::sleep_for(10ms);
    EXPECT_EQ(woken, 0);
    ev.set();
    co_await join_all(tasks);
    EXPECT_EQ(woken, 10);
    co_await ev.wait();  // already set
    EXPECT_TRUE(ev.is_set());
  }());
}

TEST(Event, DestroyedWhileWaitedOnAbortsTheWait) {
  Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    auto ev = std::make_unique<Event>();
    auto task = j8::async::spawn_cancellable(rt.executor(), [](Event& ev) -> asio::awaitable<void> {
      co_await ev.wait();
    }(*ev));
    co_await j8::async::sleep_for(10ms);
    ev.reset();
    EXPECT_THROW(co_await task.join(), boost::system::system_error);
  }());
}

// Closes the channel when the frame that owns it is torn down.
struct ClosesOnTeardown {
  std::shared_ptr<Channel<int>> ch;
  ~ClosesOnTeardown() { ch->close(); }
};
// Looks into the channel when torn down, as a consumer's clean-up does.
struct LooksOnTeardown {
  std::shared_ptr<Channel<int>> ch;
  ~LooksOnTeardown() { (void)ch->try_receive(); }
};

// A waiter woken while a channel's lock is held must not be resumed or
// destroyed under that lock: with a stopped executor its teardown runs
// inline and takes the same lock again (a hang before the fix).
TEST(Channel, TeardownWithAStoppedExecutorAndWaitersPendingDoesNotHang) {
  Event never;
  for (int round = 0; round < 16; ++round) {
    j8::async::testing::shut_down_with_waiters_parked([&](const auto& strand) {
      for (int i = 0; i < 8; ++i) {
        auto ch = std::make_shared<Channel<int>>();
        asio::co_spawn(strand, [](std::shared_ptr<Channel<int>> ch, Event& never) -> asio::awaitable<void> {
          ClosesOnTeardown closer{ch};
          co_await never.wait();
        }(ch, never), asio::detached);
        asio::co_spawn(strand, [](std::shared_ptr<Channel<int>> ch) -> asio::awaitable<void> {
          LooksOnTeardown looker{ch};
          co_await ch->receive();
        }(ch), asio::detached);
      }
    });
  }
}

// A notification ends a wait ahead of its deadline; the next, later
// deadline must then hold: an exact waker moves its timer, where a plain
// one may wake spuriously at the earlier deadline still armed.
TEST(Waker, ExactWakerWaitsForTheLaterDeadlineAfterAnEarlyNotification) {
  Runtime rt(RuntimeOptions{.worker_threads = 1});
  using Clock = std::chrono::steady_clock;
  Clock::duration waited{};
  rt.block_on([&]() -> asio::awaitable<void> {
    auto strand = j8::async::own_strand(rt.executor());
    auto run = [](asio::any_io_executor strand, Clock::duration& waited) -> asio::awaitable<void> {
      auto waker = j8::async::Waker::create(strand, true);
      std::thread notifier([waker] {
        std::this_thread::sleep_for(5ms);
        waker->notify();
      });
      // Ended by the notification, leaving the 100 ms timer armed.
      co_await waker->wait_until(Clock::now() + 100ms);
      notifier.join();
      const auto start = Clock::now();
      co_await waker->wait_until(start + 300ms);
      waited = Clock::now() - start;
    };
    co_await j8::async::run_on(strand, run(strand, waited));
  }());
  EXPECT_GE(waited, 300ms);
}

// A task woken from a worker's handler runs on that thread once the handler
// returns; woken under ForkWakes, it runs on another worker while the
// handler still goes on.
TEST(ForkWakes, AWokenTaskRunsBesideTheWakerOnlyUnderIt) {
  for (const bool fork : {false, true}) {
    asio::io_context ctx;
    auto guard = asio::make_work_guard(ctx);
    std::vector<std::thread> workers;
    for (int i = 0; i < 2; ++i) workers.emplace_back([&ctx] { ctx.run(); });
    Event ev, parked;
    std::atomic<bool> resumed{false};
    asio::co_spawn(
        j8::async::continuation_strand(ctx.get_executor()),
        [&]() -> asio::awaitable<void> {
          parked.set();
          co_await ev.wait();
          resumed = true;
        },
        asio::detached);
    while (!parked.is_set()) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);  // the task is parked in its wait
    std::promise<bool> seen;
    asio::post(ctx, [&] {
      {
        std::optional<j8::async::ForkWakes> f;
        if (fork) f.emplace();
        ev.set();
      }
      // Without the fork the woken task cannot run before this returns, so
      // a short look is enough to see it did not.
      const auto until = std::chrono::steady_clock::now() + (fork ? 20s : 200ms);
      while (!resumed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
      seen.set_value(resumed.load());
    });
    EXPECT_EQ(seen.get_future().get(), fork) << (fork ? "under ForkWakes" : "without ForkWakes");
    guard.reset();
    for (auto& w : workers) w.join();
    EXPECT_TRUE(resumed);
  }
}

}  // namespace

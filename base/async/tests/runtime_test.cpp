#include "base/async/async.hpp"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <gtest/gtest.h>

#include "base/async/free_memory.hpp"
#include "base/error/error.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using j8::async::Event;
using j8::async::Runtime;
using j8::async::RuntimeOptions;

// Data written after the start: its page dropped, the file's 1 would come back.
int data_written_after_start = 1;

std::uint64_t resident_file_kb() {
  std::ifstream in("/proc/self/status");
  std::string key;
  std::uint64_t kb = 0;
  while (in >> key) {
    if (key == "RssFile:") {
      in >> kb;
      return kb;
    }
  }
  return 0;
}

TEST(ProgramPages, GivenBackTheCodeRunsOnAndWrittenDataStays) {
  *static_cast<volatile int*>(&data_written_after_start) = 42;
  const std::uint64_t before = resident_file_kb();
  ASSERT_GT(before, 0u);
  j8::async::give_back_program_pages();
  const std::uint64_t after = resident_file_kb();
  EXPECT_LT(after, before);
  EXPECT_EQ(*static_cast<volatile int*>(&data_written_after_start), 42);
  // Calls through the relocated tables (into the C++ runtime and libc) and a
  // new thread still work.
  EXPECT_EQ(std::to_string(after % 10).size(), 1u);
  std::thread([] {}).join();
}

TEST(Runtime, BlockOnReturnsTheResultOnTheCallingThread) {
  Runtime rt;
  auto caller = std::this_thread::get_id();
  auto [value, thread] = rt.block_on([]() -> asio::awaitable<std::pair<int, std::thread::id>> {
    co_return std::pair{42, std::this_thread::get_id()};
  }());
  EXPECT_EQ(value, 42);
  EXPECT_EQ(thread, caller);
}

TEST(Runtime, BlockOnRethrowsTheFailureWithItsChain) {
  Runtime rt;
  try {
    rt.block_on([]() -> asio::awaitable<void> {
      co_await j8::async::sleep_for(1ms);
      try {
        throw j8::Error("inner");
      } catch (...) {
        j8::throw_with_context("outer");
      }
    }());
    FAIL() << "no exception";
  } catch (const j8::Error& e) {
    EXPECT_EQ(j8::error_chain(e), "outer: inner");
  }
}

TEST(Runtime, ASecondRuntimeFailsToBuildWithTheFixedText) {
  Runtime rt;
  try {
    Runtime second;
    FAIL() << "built twice";
  } catch (const j8::Error& e) {
    EXPECT_EQ(j8::error_chain(e),
              "Failed building the Runtime: a runtime already exists in this process");
  }
  EXPECT_EQ(Runtime::current(), &rt);
}

TEST(Runtime, RunBlockingDeliversResultAndFailureFromAnotherThread) {
  Runtime rt;
  rt.block_on([]() -> asio::awaitable<void> {
    auto here = std::this_thread::get_id();
    auto there = co_await j8::async::run_blocking([] { return std::this_thread::get_id(); });
    EXPECT_NE(here, there);
    auto s = co_await j8::async::run_blocking([] { return std::string(100'000, 'x'); });
    EXPECT_EQ(s.size(), 100'000u);
    co_await j8::async::run_blocking([] {});
    EXPECT_THROW(co_await j8::async::run_blocking([]() -> int { throw j8::Error("disk gone"); }),
                 j8::Error);
  }());
}

TEST(Runtime, RunBlockingFromWorkerTasks) {
  Runtime rt(RuntimeOptions{.worker_threads = 3});
  std::atomic<int> sum{0};
  rt.block_on([&]() -> asio::awaitable<void> {
    std::vector<j8::async::TaskHandle> tasks;
    for (int i = 1; i <= 50; ++i) {
      tasks.push_back(j8::async::spawn_cancellable(
          rt.executor(), [](int i, std::atomic<int>& sum) -> asio::awaitable<void> {
            sum += co_await j8::async::run_blocking([i] {
              std::this_thread::sleep_for(1ms);
              return i;
            });
          }(i, sum)));
    }
    for (auto& t : tasks) co_await t.join();
  }());
  EXPECT_EQ(sum, 50 * 51 / 2);
}

// Sets a flag when destroyed, to see that a dropped task's frame is freed.
struct DropFlag {
  std::atomic<bool>* flag;
  ~DropFlag() { *flag = true; }
};

// A task that holds a socket of `held_on`, notes its thread and waits until
// it is dropped.
asio::awaitable<void> park(asio::any_io_executor held_on, std::atomic<bool>& dropped, std::atomic<int>& began,
                           std::thread::id& thread) {
  DropFlag f{&dropped};
  asio::ip::udp::socket held(held_on, asio::ip::udp::v4());
  thread = std::this_thread::get_id();
  ++began;
  co_await j8::async::sleep_for(1h);
}

TEST(Runtime, ShutdownWaitsForRunningBlockingWorkAndDropsPendingTasks) {
  std::atomic<bool> blocking_started{false}, blocking_finished{false};
  std::atomic<bool> pending_ran{false}, pending_dropped{false};
  std::atomic<bool> parked_dropped{false};
  // Both tasks hold their flag once they have begun; on a busy machine a
  // task may still wait to begin when the runtime ends.
  std::atomic<bool> pending_began{false}, parked_began{false};
  {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto ex = rt.executor();
    rt.block_on([&]() -> asio::awaitable<void> {
      // Spawned coroutines take what they use as parameters: a lambda's
      // captures die with the temporary lambda.
      j8::async::spawn(ex, [](std::atomic<bool>& started,
                              std::atomic<bool>& finished) -> asio::awaitable<void> {
        co_await j8::async::run_blocking([&] {
          started = true;
          std::this_thread::sleep_for(300ms);
          finished = true;
        });
      }(blocking_started, blocking_finished));
      j8::async::spawn(ex, [](std::atomic<bool>& dropped, std::atomic<bool>& ran,
                              std::atomic<bool>& began) -> asio::awaitable<void> {
        DropFlag f{&dropped};
        began = true;
        co_await j8::async::sleep_for(1h);
        ran = true;
      }(pending_dropped, pending_ran, pending_began));
      j8::async::spawn(ex, [](std::atomic<bool>& dropped, std::atomic<bool>& began) -> asio::awaitable<void> {
        DropFlag f{&dropped};
        began = true;
        Event never;
        co_await never.wait();
      }(parked_dropped, parked_began));
      while (!blocking_started || !pending_began || !parked_began) co_await j8::async::sleep_for(1ms);
    }());
  }
  EXPECT_TRUE(blocking_finished);
  EXPECT_FALSE(pending_ran);
  EXPECT_TRUE(pending_dropped);
  EXPECT_TRUE(parked_dropped);
}

// Tasks parked in one context while holding a socket of the other, both
// ways: shutting down drops each without touching a context already gone.
TEST(Runtime, SessionTasksRunOnThreadsOfTheirOwnAndShutdownDropsTasksHoldingTheOtherContextsObjects) {
  std::atomic<bool> worker_dropped{false}, session_dropped{false};
  std::atomic<int> began{0};
  std::thread::id worker_thread, session_thread;
  {
    Runtime rt(RuntimeOptions{.worker_threads = 2});
    auto ex = rt.executor();
    auto sx = rt.session_executor();
    rt.block_on([&]() -> asio::awaitable<void> {
      j8::async::spawn(ex, park(sx, worker_dropped, began, worker_thread));
      j8::async::spawn(sx, park(ex, session_dropped, began, session_thread));
      while (began < 2) co_await j8::async::sleep_for(1ms);
    }());
  }
  EXPECT_NE(worker_thread, session_thread);
  EXPECT_NE(session_thread, std::this_thread::get_id());
  EXPECT_TRUE(worker_dropped);
  EXPECT_TRUE(session_dropped);
}

// The session threads poll a moment for more work before they sleep: a
// failure thrown there is reported and the thread goes on, and threads left
// idle sleep, so that a daemon at rest takes no processor.
TEST(Runtime, SessionThreadsGoOnAfterAFailureAndSleepWhenIdle) {
  std::promise<std::string> failed;
  j8::async::set_task_failure_handler([&](std::exception_ptr e) { failed.set_value(j8::error_chain(e)); });
  {
    Runtime rt;
    auto sx = rt.session_executor();
    asio::post(sx, [] { throw j8::Error("session handler broke"); });
    EXPECT_EQ(failed.get_future().get(), "session handler broke");
    // One job per thread, each held until all began, gives each thread's
    // CPU clock.
    std::mutex mu;
    std::vector<clockid_t> clocks;
    std::latch all(j8::async::kSessionWorkers), done(j8::async::kSessionWorkers);
    for (unsigned i = 0; i < j8::async::kSessionWorkers; ++i) {
      asio::post(sx, [&] {
        clockid_t c;
        ASSERT_EQ(pthread_getcpuclockid(pthread_self(), &c), 0);
        {
          std::lock_guard lock(mu);
          clocks.push_back(c);
        }
        all.arrive_and_wait();
        done.count_down();
      });
    }
    done.wait();
    ASSERT_EQ(clocks.size(), j8::async::kSessionWorkers);
    auto cpu = [](clockid_t c) {
      timespec t{};
      clock_gettime(c, &t);
      return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
    };
    std::this_thread::sleep_for(20ms);
    std::vector<std::chrono::nanoseconds> before;
    for (auto c : clocks) before.push_back(cpu(c));
    std::this_thread::sleep_for(300ms);
    for (std::size_t i = 0; i < clocks.size(); ++i) EXPECT_LT(cpu(clocks[i]) - before[i], 30ms) << "thread " << i;
  }
  j8::async::set_task_failure_handler(nullptr);
}

// A process held to a few processors gets as many workers as it may use
// there, at most the default's limit: more would only be woken to wait.
TEST(Runtime, WorkersAreAsManyAsTheProcessorsTheProcessMayRunOn) {
  cpu_set_t allowed;
  ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
  }
  ASSERT_GE(cpus.size(), 2u) << "the test needs two processors";
  struct Row {
    std::size_t processors;
    std::size_t workers;
  };
  const std::size_t all = cpus.size();
  const Row rows[] = {{1, 1}, {2, 2}, {all, std::min<std::size_t>(all, j8::async::kDefaultMaxWorkers)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.processors);
    cpu_set_t held;
    CPU_ZERO(&held);
    for (std::size_t i = 0; i < row.processors; ++i) CPU_SET(cpus[i], &held);
    ASSERT_EQ(::sched_setaffinity(0, sizeof(held), &held), 0);
    std::set<std::thread::id> seen;
    {
      Runtime rt;
      // Each job holds its worker a while, so queued ones go to every
      // worker there is.
      constexpr int kJobs = 12;
      std::mutex mu;
      std::latch done(kJobs);
      for (int i = 0; i < kJobs; ++i) {
        asio::post(rt.executor(), [&] {
          {
            std::lock_guard lock(mu);
            seen.insert(std::this_thread::get_id());
          }
          std::this_thread::sleep_for(20ms);
          done.count_down();
        });
      }
      done.wait();
    }
    ASSERT_EQ(::sched_setaffinity(0, sizeof(allowed), &allowed), 0);
    EXPECT_EQ(seen.size(), row.workers);
  }
}

// The contexts of one thread (transfers, sockets, media loops): every task
// spawned there runs on that one thread, neither a worker's, a session's nor
// the caller's; at shutdown tasks parked there holding another context's
// socket, and the others' tasks holding one of theirs, are dropped.
TEST(Runtime, OneThreadContextsShareTheirThreadAndShutdownDropsTheirTasks) {
  struct Case {
    const char* name;
    asio::any_io_executor (*of)(Runtime&);
  };
  const Case cases[] = {
      {"transfer", [](Runtime& rt) { return rt.transfer_executor(); }},
      {"socket", [](Runtime& rt) { return rt.socket_executor(); }},
      {"media", [](Runtime& rt) { return rt.media_executor(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> dropped[3] = {false, false, false};
    std::atomic<int> began{0};
    std::thread::id own_a, own_b, worker, session;
    {
      Runtime rt(RuntimeOptions{.worker_threads = 2});
      auto ex = rt.executor();
      auto sx = rt.session_executor();
      auto ox = c.of(rt);
      rt.block_on([&]() -> asio::awaitable<void> {
        j8::async::spawn(ox, park(ex, dropped[0], began, own_a));
        j8::async::spawn(asio::make_strand(ox), park(sx, dropped[1], began, own_b));
        j8::async::spawn(ex, park(ox, dropped[2], began, worker));
        j8::async::spawn(sx, [](std::atomic<int>& began, std::thread::id& thread) -> asio::awaitable<void> {
          thread = std::this_thread::get_id();
          ++began;
          co_return;
        }(began, session));
        while (began < 4) co_await j8::async::sleep_for(1ms);
      }());
    }
    EXPECT_EQ(own_a, own_b);
    EXPECT_NE(own_a, worker);
    EXPECT_NE(own_a, session);
    EXPECT_NE(own_a, std::this_thread::get_id());
    for (auto& d : dropped) EXPECT_TRUE(d);
  }
}

TEST(Runtime, TaskFailuresGoToTheHandler) {
  Runtime rt;
  std::promise<std::string> got;
  j8::async::set_task_failure_handler(
      [&](std::exception_ptr e) { got.set_value(j8::error_chain(e)); });
  j8::async::spawn([]() -> asio::awaitable<void> {
    co_await j8::async::sleep_for(1ms);
    throw j8::Error("background broke");
  }());
  EXPECT_EQ(got.get_future().get(), "background broke");
  j8::async::set_task_failure_handler(nullptr);
}

TEST(Runtime, CancellingATaskEndsItsWait) {
  Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    Event never;
    bool passed_wait = false;
    auto task = j8::async::spawn_cancellable(
        rt.executor(), [](Event& e, bool& passed) -> asio::awaitable<void> {
          co_await e.wait();
          passed = true;
        }(never, passed_wait));
    co_await j8::async::sleep_for(20ms);
    EXPECT_FALSE(task.done());
    task.cancel();
    try {
      co_await task.join();
      ADD_FAILURE() << "join did not report the cancellation";
    } catch (...) {
      EXPECT_TRUE(j8::async::is_cancellation(std::current_exception()));
    }
    EXPECT_FALSE(passed_wait);
    EXPECT_TRUE(task.done());
    task.cancel();  // after the end: no effect
  }());
}

// A task cancelled just as the child it waits for, on another strand, ends:
// the cancel must reach the child or nothing, never the child's cancellation
// state after the parent has dropped it.
TEST(Runtime, CancellingATaskAsItsChildOnAnotherStrandEnds) {
  Runtime rt(RuntimeOptions{.worker_threads = 4});
  auto other = asio::make_strand(rt.executor());
  rt.block_on([&]() -> asio::awaitable<void> {
    for (int i = 0; i < 1500; ++i) {
      auto task = j8::async::spawn_cancellable(rt.executor(), [](auto other) -> asio::awaitable<void> {
        co_await j8::async::run_on(other, []() -> asio::awaitable<void> { co_return; }());
      }(other));
      task.cancel();
      try {
        co_await task.join();
      } catch (...) {
        EXPECT_TRUE(j8::async::is_cancellation(std::current_exception()));
      }
    }
  }());
}

struct SignalCase {
  int signal;
};

class ShutdownSignalTest : public testing::TestWithParam<SignalCase> {};

TEST_P(ShutdownSignalTest, CompletesTheWait) {
  Runtime rt;
  int got = rt.block_on([]() -> asio::awaitable<int> {
    j8::async::ShutdownSignal s(co_await asio::this_coro::executor);
    ::raise(GetParam().signal);
    co_return co_await s.wait();
  }());
  EXPECT_EQ(got, GetParam().signal);
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownSignalTest,
                         testing::Values(SignalCase{SIGINT}, SignalCase{SIGTERM}));

TEST(ShutdownSignal, WaitForShutdownSignalCompletesOnSigint) {
  Runtime rt;
  int got = rt.block_on([&]() -> asio::awaitable<int> {
    // Keep SIGINT caught while the helper registers its own set.
    j8::async::ShutdownSignal guard(co_await asio::this_coro::executor);
    auto waiter = j8::async::spawn_cancellable(rt.executor(), []() -> asio::awaitable<void> {
      int s = co_await j8::async::wait_for_shutdown_signal();
      EXPECT_EQ(s, SIGINT);
    }());
    while (!waiter.done()) {
      ::raise(SIGINT);
      co_await j8::async::sleep_for(10ms);
    }
    co_await waiter.join();
    co_return co_await guard.wait();
  }());
  EXPECT_EQ(got, SIGINT);
}

TEST(BlockingPool, GrowsToItsLimitAndQueuesTheRest) {
  j8::async::BlockingPool pool(2, 50ms);
  std::atomic<int> running{0}, peak{0}, done{0};
  for (int i = 0; i < 6; ++i) {
    pool.submit(j8::async::detail::Job([&] {
      int now = ++running;
      int p = peak;
      while (now > p && !peak.compare_exchange_weak(p, now)) {
      }
      std::this_thread::sleep_for(20ms);
      --running;
      ++done;
    }));
  }
  while (done < 6) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(peak, 2);
  // Idle threads go away after the keep-alive.
  while (pool.thread_count() != 0) std::this_thread::sleep_for(10ms);
}

}  // namespace

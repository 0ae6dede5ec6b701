/*
 * Drives join_all_first_error and await_child through tasks that succeed, fail, wait or fail late,
 * and checks both what the parent receives and what became of each task. In the join tests the
 * tasks write their endings into one shared record, which the test reads after block_on returns.
 * The await_child tests start a separate child with spawn_cancellable and look at the failure
 * handed back, or at whether the child had ended before its cancelled parent did. Waits of an hour
 * stand for tasks that end only by cancellation.
 */
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/async.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using j8::async::Event;
using j8::async::Runtime;
using j8::async::TaskHandle;

// How each task of a join ends, written by the task itself.
struct Ends {
  std::mutex mu;
  // One slot per task. The test sizes it before any task starts, because set() writes by index
  // without checking the bound.
  std::vector<std::string> of;
  void set(std::size_t i, std::string how) {
    std::lock_guard lock(mu);
    of[i] = std::move(how);
  }
};

enum class Does {
  Succeeds,          // after a few turns
  FailsAtOnce,       // with "task <i> failed"
  WaitsForever,      // until cancelled
  FailsOnCancel,     // waits until cancelled, then fails with "late failure"
};

// The parameters are taken by value so that they live in the coroutine frame; the shared pointer
// keeps the record alive as long as the frame exists.
asio::awaitable<void> task(Does does, std::size_t i, std::shared_ptr<Ends> ends) {
  if (does == Does::Succeeds) {
    for (int k = 0; k < 3; ++k) co_await j8::async::sleep_for(1ms);
    ends->set(i, "done");
    co_return;
  }
  if (does == Does::FailsAtOnce) {
    ends->set(i, "failed");
    throw j8::Error("task " + std::to_string(i) + " failed");
  }
  // The exception is kept rather than handled in the catch block, so that the ending is recorded
  // first and the choice of what to throw comes after.
  std::exception_ptr cancelled;
  try {
    co_await j8::async::sleep_for(1h);
  } catch (...) {
    cancelled = std::current_exception();
  }
  ends->set(i, j8::async::is_cancellation(cancelled) ? "cancelled" : "woke");
  // This replaces the cancellation with an ordinary error, although the slot already says
  // "cancelled".
  if (does == Does::FailsOnCancel) throw j8::Error("late failure");
  if (cancelled) std::rethrow_exception(cancelled);
}

struct JoinCase {
  const char* name;
  std::vector<Does> tasks;
  std::string failure;  // empty: none
  std::vector<std::string> ends;
};

class JoinAllFirstError : public testing::TestWithParam<JoinCase> {};

TEST_P(JoinAllFirstError, WaitsForEveryTaskAndKeepsTheFirstFailure) {
  const auto& c = GetParam();
  Runtime rt;
  auto ends = std::make_shared<Ends>();
  // A slot keeps "running" unless its task reaches set(), so a join that returned too early shows
  // up in the final comparison.
  ends->of.assign(c.tasks.size(), "running");
  std::string failure = rt.block_on([](const JoinCase& c, std::shared_ptr<Ends> ends) -> asio::awaitable<std::string> {
    std::vector<asio::awaitable<void>> tasks;
    // Calling task() only creates the coroutine; its body does not run until the join awaits it.
    for (std::size_t i = 0; i < c.tasks.size(); ++i) tasks.push_back(task(c.tasks[i], i, ends));
    std::string text;
    try {
      co_await j8::async::join_all_first_error(std::move(tasks));
    } catch (const std::exception& e) {
      text = e.what();
    }
    // The text stays empty when the join throws nothing, which is how a case without a failure is
    // written.
    co_return text;
  }(c, ends));
  EXPECT_EQ(failure, c.failure);
  // Every task had ended by the time the join returned.
  std::lock_guard lock(ends->mu);
  EXPECT_EQ(ends->of, c.ends);
}

// In the case with three tasks, task 1 records "failed" and throws; tasks 0 and 2 are then woken
// from their hour of sleep, record "cancelled" and rethrow, and the parent sees only "task 1
// failed".
INSTANTIATE_TEST_SUITE_P(
    Cases, JoinAllFirstError,
    testing::Values(
        JoinCase{"NoTasks", {}, "", {}},
        JoinCase{"AllSucceed", {Does::Succeeds, Does::Succeeds, Does::Succeeds}, "", {"done", "done", "done"}},
        JoinCase{"OneFailsAndTheOthersAreCancelled",
                 {Does::WaitsForever, Does::FailsAtOnce, Does::WaitsForever},
                 "task 1 failed",
                 {"cancelled", "failed", "cancelled"}},
        // A task that fails on its way out after the cancellation does not
        // replace the failure that caused it.
        JoinCase{"TheFirstFailureWins", {Does::FailsOnCancel, Does::FailsAtOnce}, "task 1 failed",
                 {"cancelled", "failed"}},
        JoinCase{"ALoneTaskFails", {Does::FailsAtOnce}, "task 0 failed", {"failed"}}),
    [](const testing::TestParamInfo<JoinCase>& info) { return std::string(info.param.name); });

TEST(JoinAllFirstErrorCancelled, CancellingTheCallerCancelsEveryTaskAndWaitsForThem) {
  Runtime rt;
  auto ends = std::make_shared<Ends>();
  ends->of.assign(2, "running");
  bool completed = rt.block_on([](std::shared_ptr<Ends> ends) -> asio::awaitable<bool> {
    std::vector<asio::awaitable<void>> tasks;
    tasks.push_back(task(Does::WaitsForever, 0, ends));
    tasks.push_back(task(Does::WaitsForever, 1, ends));
    auto join = j8::async::join_all_first_error(std::move(tasks));
    // The limit of 20 ms passes long before either task's hour, so the join is cancelled from
    // outside with no task having failed; false reports that it did not complete.
    bool done = co_await j8::async::with_timeout(20ms, std::move(join));
    co_return done;
  }(ends));
  EXPECT_FALSE(completed);
  std::lock_guard lock(ends->mu);
  EXPECT_EQ(ends->of, (std::vector<std::string>{"cancelled", "cancelled"}));
}

struct ChildCase {
  const char* name;
  bool fails;
  std::string failure;
};

class AwaitChild : public testing::TestWithParam<ChildCase> {};

TEST_P(AwaitChild, ReturnsTheChildsFailureOrNothing) {
  const auto& c = GetParam();
  Runtime rt;
  std::string got = rt.block_on([](bool fails) -> asio::awaitable<std::string> {
    // The flag is a parameter, not a capture: the temporary lambda is gone after this statement,
    // while the coroutine runs later from its own frame.
    auto work = [](bool fails) -> asio::awaitable<void> {
      co_await j8::async::sleep_for(1ms);
      if (fails) throw j8::Error("child broke");
    }(fails);
    TaskHandle child = j8::async::spawn_cancellable(co_await asio::this_coro::executor, std::move(work));
    // The child's failure comes back as a value instead of being thrown, and a null pointer means
    // that it succeeded.
    std::exception_ptr failure = co_await j8::async::await_child(child);
    co_return failure ? j8::error_chain(failure) : std::string("none");
  }(c.fails));
  EXPECT_EQ(got, c.failure);
}

INSTANTIATE_TEST_SUITE_P(Cases, AwaitChild,
                         testing::Values(ChildCase{"Succeeds", false, "none"},
                                         ChildCase{"Fails", true, "child broke"}),
                         [](const testing::TestParamInfo<ChildCase>& info) { return std::string(info.param.name); });

// The caller is cancelled while it waits: `stop` (or by default the child's
// cancellation) is what ends the child, and the caller's cancellation comes
// out only once the child has ended.
TEST(AwaitChildCancelled, PassesTheCancellationOnAndWaitsForTheChild) {
  for (bool with_stop : {true, false}) {
    SCOPED_TRACE(with_stop ? "with a stop" : "cancelling the child");
    Runtime rt;
    auto stop_asked = std::make_shared<Event>();
    auto child_ended = std::make_shared<std::atomic<bool>>(false);
    auto caller = j8::async::spawn_cancellable(
        rt.executor(),
        [](bool with_stop, std::shared_ptr<Event> stop_asked,
           std::shared_ptr<std::atomic<bool>> child_ended) -> asio::awaitable<void> {
          auto work = [](std::shared_ptr<Event> stop_asked,
                         std::shared_ptr<std::atomic<bool>> child_ended) -> asio::awaitable<void> {
            // Both ways of ending the wait lead on from here: the event lets it return, a
            // cancellation throws and is swallowed.
            try {
              co_await stop_asked->wait();
            } catch (...) {
            }
            // Ends a little later than asked, as a child process would.
            co_await asio::this_coro::reset_cancellation_state();
            auto linger = [] { std::this_thread::sleep_for(5ms); };
            // The reset just before is needed in the run without a stop: a coroutine still marked
            // cancelled would throw at this co_await and never set child_ended.
            co_await j8::async::run_blocking(std::move(linger));
            *child_ended = true;
          }(stop_asked, child_ended);
          TaskHandle child = j8::async::spawn_cancellable(co_await asio::this_coro::executor, std::move(work));
          if (with_stop) {
            // The callback shares ownership of the event, so the event outlives whichever of the
            // child and the caller ends first.
            std::function<void()> stop = [stop_asked] { stop_asked->set(); };
            co_await j8::async::await_child(child, std::move(stop));
          } else {
            co_await j8::async::await_child(child);
          }
        }(with_stop, stop_asked, child_ended));
    bool caller_cancelled = rt.block_on([](TaskHandle caller,
                                           std::shared_ptr<std::atomic<bool>> child_ended) -> asio::awaitable<bool> {
      // Gives the caller time to start the child and wait for it. Nothing has asked the child to
      // end yet, so the flag must still be false.
      co_await j8::async::sleep_for(10ms);
      EXPECT_FALSE(child_ended->load());
      caller.cancel();
      bool cancelled = false;
      try {
        co_await caller.join();
      } catch (...) {
        cancelled = j8::async::is_cancellation(std::current_exception());
      }
      // Read right after the join: the child lingers 5 ms after being asked, so a caller that did
      // not wait for it would be caught here.
      EXPECT_TRUE(child_ended->load());
      co_return cancelled;
    }(caller, child_ended));
    EXPECT_TRUE(caller_cancelled);
    // With a stop, the event must have been set; without one it stays unset, which shows that the
    // cancellation itself ended the child.
    EXPECT_EQ(stop_asked->is_set(), with_stop);
  }
}

}  // namespace

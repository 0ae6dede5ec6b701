// The debounced restart of the connect links: driven by a clock of the
// test's own for the sequences, and once on the real runtime for the
// delayed task itself.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/async/runtime.hpp"
#include "j8/daemon/connect/link_restart.hpp"

namespace j8::daemon::connect {
namespace {

using namespace std::chrono_literals;
using Clock = LinkRestarts::Clock;

// One step of a schedule. at_ms is counted from the start of the sequence, not from the step
// before, and the fields after what are the state that must hold once the step has run.
struct Step {
  int at_ms;
  enum { ask, due } what;
  bool at_once;                    // ask: what request() answered
  std::uint64_t restarts;          // restarts carried out so far
  std::optional<int> deferred_ms;  // ask: the delay a new delayed restart was started with
};

struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

TEST(LinkRestarts, BurstsFoldIntoOneRestartAtTheTwoSecondMark) {
  // In the first sequence the restart at 0 opens a window that ends at 2000, so the request at 500
  // starts a delay of 2000 - 500 = 1500 ms. The requests at 1000 and 1500 find that delay pending
  // and start none, and the due step at 2000 raises the count to 2.
  const Sequence sequences[] = {
      {"three requests 0.5 s apart after a restart",
       {{0, Step::ask, true, 1, {}},
        {500, Step::ask, false, 1, 1500},
        {1000, Step::ask, false, 1, {}},
        {1500, Step::ask, false, 1, {}},
        {2000, Step::due, false, 2, {}}}},
      {"the first request acts at once, and one exactly 2 s later too",
       {{0, Step::ask, true, 1, {}}, {2000, Step::ask, true, 2, {}}, {4500, Step::ask, true, 3, {}}}},
      {"the window is measured from the delayed restart",
       {{0, Step::ask, true, 1, {}},
        {1900, Step::ask, false, 1, 100},
        {2000, Step::due, false, 2, {}},
        {3000, Step::ask, false, 2, 1000},
        {3500, Step::ask, false, 2, {}},
        {4000, Step::due, false, 3, {}},
        {6000, Step::ask, true, 4, {}}}},
  };
  for (const auto& seq : sequences) {
    const auto start = Clock::now();
    auto now = start;
    // The defer callback only records the delay. No timer runs here, so a due step has to call
    // deferred_due() itself.
    std::vector<Clock::duration> deferred;
    std::uint64_t carried_out = 0;
    // Declared ahead of the options because the restart callback captures it by reference and
    // reads it after create() has filled it in.
    std::shared_ptr<LinkRestarts> restarts;
    LinkRestarts::Options o;
    o.now = [&] { return now; };
    o.defer = [&](std::shared_ptr<LinkRestarts>, Clock::duration delay) { deferred.push_back(delay); };
    // Reads the record back: a restart run under its lock would never return.
    o.restart = [&] { carried_out = restarts->count(); };
    restarts = LinkRestarts::create(std::move(o));
    for (const auto& step : seq.steps) {
      SCOPED_TRACE(seq.name + " at " + std::to_string(step.at_ms) + " ms");
      // The now callback reads this variable by reference, so it has to be moved before the call
      // under test.
      now = start + std::chrono::milliseconds(step.at_ms);
      const auto before = deferred.size();
      if (step.what == Step::ask) {
        EXPECT_EQ(restarts->request(), step.at_once);
      } else {
        ASSERT_TRUE(restarts->pending());
        restarts->deferred_due();
        EXPECT_FALSE(restarts->pending());
      }
      EXPECT_EQ(restarts->count(), step.restarts);
      // carried_out is what count() returned inside the restart callback, so it matches only when
      // the count was raised before the callback ran.
      EXPECT_EQ(carried_out, step.restarts);
      if (step.deferred_ms) {
        ASSERT_EQ(deferred.size(), before + 1);
        EXPECT_EQ(deferred.back(), std::chrono::milliseconds(*step.deferred_ms));
        EXPECT_TRUE(restarts->pending());
      } else {
        // A request that acted at once, one folded into a pending restart and a due step must all
        // leave the list of delays as it was.
        EXPECT_EQ(deferred.size(), before);
      }
    }
  }
}

TEST(LinkRestarts, TheDelayedRestartRunsOnTheRuntime) {
  std::atomic<int> carried_out{0};
  async::Runtime rt;
  // Only the restart callback is set, so the clock and the delay are the class's own in this test.
  LinkRestarts::Options o;
  o.restart = [&] { ++carried_out; };
  auto restarts = LinkRestarts::create(std::move(o));
  bool first = false, second = false, third = false;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    first = restarts->request();
    second = restarts->request();
    third = restarts->request();
    co_return;
  }());
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_FALSE(third);
  // The loop ends as soon as the second restart is counted. The 60 s are just an upper bound for a
  // slow machine.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (carried_out.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(carried_out.load(), 2) << "one at once, one delayed for the two folded requests";
  EXPECT_EQ(restarts->count(), 2u);
  EXPECT_FALSE(restarts->pending());
}

}  // namespace
}  // namespace j8::daemon::connect

#include "base/async/helpers.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/async/runtime.hpp"

namespace j8::async {
namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 60s;

// Waits for `done()` with a generous deadline; false when it never came.
template <class F>
bool eventually(F done) {
  auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A latch the test opens by hand.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  bool wait() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, kPatience, [&] { return open; });
  }
};

std::pair<int, int> priority_here() {
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  constexpr int kIoprioWhoProcess = 1;
  return {nice, static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0))};
}

void lower_priority_here() {
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), 19);
  constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3, kIoprioClassShift = 13;
  ::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
}

// A thread lowers its own priority, never raises it, and leaves the
// thread that started it as it was.
TEST(LowerThreadPriority, LowersOnlyTheCallingThread) {
  const auto [base_nice, base_io] = priority_here();
  constexpr int kIoprioClassIdle = 3, kIoprioClassShift = 13;
  struct Row {
    const char* name;
    int start, asked, want;  // nice values above the test's own
  } rows[] = {{"lowered", 0, 5, 5}, {"already lower", 8, 5, 8}, {"asked its own", 3, 3, 3}};
  const int base_policy = ::sched_getscheduler(0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::pair<int, int> got;
    int policy = -1;
    std::thread t([&] {
      ::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), std::min(19, base_nice + row.start));
      lower_thread_priority(std::min(19, base_nice + row.asked));
      got = priority_here();
      policy = ::sched_getscheduler(0);
    });
    t.join();
    EXPECT_EQ(got.first, std::min(19, base_nice + row.want));
    EXPECT_EQ(got.second, kIoprioClassIdle << kIoprioClassShift);
    // Never the idle class: busy processors keep a thread there from its
    // turn for seconds, and any lock it holds (the allocator's) with it.
    EXPECT_EQ(policy, base_policy);
    EXPECT_EQ(priority_here(), std::make_pair(base_nice, base_io));
    EXPECT_EQ(::sched_getscheduler(0), base_policy);
  }
}

// join() waits for a helper that started; a helper that starts only after
// join() returned never runs its work (the owner's state may be gone).
TEST(HelperTeam, JoinWaitsForStartedHelpersOnly) {
  BlockingPool pool(1, 10s);
  Latch started, release_started, release_pool;
  std::atomic<bool> finished{false}, late_ran{false}, marker{false};
  {
    HelperTeam team(pool);
    ASSERT_TRUE(team.add([&] {
      started.release();
      release_started.wait();
      finished = true;
    }));
    ASSERT_TRUE(started.wait());
    std::atomic<bool> joined{false}, finished_at_join{false};
    std::thread joiner([&] {
      team.join();
      finished_at_join = finished.load();
      joined = true;
    });
    release_started.release();
    joiner.join();
    EXPECT_TRUE(joined);
    EXPECT_TRUE(finished_at_join) << "join() returned before the started helper ended";
  }
  // The pool's one thread is held, so the next helper waits in its queue
  // until after its team has gone.
  pool.submit([&] { release_pool.wait(); });
  {
    HelperTeam team(pool);
    ASSERT_TRUE(team.add([&] { late_ran = true; }));
  }
  pool.submit([&] { marker = true; });
  release_pool.release();
  ASSERT_TRUE(eventually([&] { return marker.load(); }));
  EXPECT_FALSE(late_ran) << "a helper ran its work after its team had joined";
}

// Helpers run at the nice value and I/O priority of the thread that asked,
// whichever of the process's sets has threads parked already.
TEST(HelperTeam, AHelperRunsAtItsCallersPriority) {
  const auto mine = priority_here();
  std::pair<int, int> low{};
  std::thread([&] {
    lower_priority_here();
    low = priority_here();
  }).join();
  ASSERT_NE(low, mine) << "the test itself runs at nice 19 in the idle I/O class";
  auto helpers_see = [](bool lowered) {
    std::vector<std::pair<int, int>> seen;
    std::pair<int, int> caller{};
    std::thread([&] {
      if (lowered) lower_priority_here();
      caller = priority_here();
      std::mutex mu;
      std::atomic<int> left{8};
      HelperTeam team;
      for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(team.add([&] {
          auto p = priority_here();
          std::lock_guard lock(mu);
          seen.push_back(p);
          --left;
        }));
      }
      EXPECT_TRUE(eventually([&] { return left.load() == 0; }));
      team.join();
    }).join();
    return std::make_pair(caller, seen);
  };
  for (int round = 0; round < 4; ++round) {
    bool lowered = round % 2 == 0;
    auto [caller, seen] = helpers_see(lowered);
    EXPECT_EQ(caller, lowered ? low : mine);
    ASSERT_EQ(seen.size(), 8u) << round;
    for (auto p : seen) EXPECT_EQ(p, caller) << "round " << round << ": nice " << p.first << " io " << p.second;
  }
}

// With a keep-alive shorter than the gaps between uses, work keeps coming
// while the parked threads end: every piece still runs, and the set starts
// threads again once all have ended.
TEST(HelperTeam, WorkAddedAsParkedThreadsExpireStillRuns) {
  detail::set_helper_keep_alive(1ms);
  for (int round = 0; round < 200; ++round) {
    std::atomic<int> ran{0};
    {
      HelperTeam team;
      for (int i = 0; i < 4; ++i) ASSERT_TRUE(team.add([&] { ++ran; }));
      ASSERT_TRUE(eventually([&] { return ran.load() == 4; })) << "round " << round << ": " << ran.load() << " of 4";
    }
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500 + round * 10));
  }
  EXPECT_TRUE(eventually([] { return detail::helper_thread_count() == 0; }))
      << detail::helper_thread_count() << " helpers outlived a 1 ms keep-alive";
  std::atomic<bool> ran{false};
  {
    HelperTeam team;
    ASSERT_TRUE(team.add([&] { ran = true; }));
    EXPECT_TRUE(eventually([&] { return ran.load(); }));
  }
  detail::set_helper_keep_alive(kHelperKeepAlive);
}

// What a helper thread keeps for its work is given back each time it parks,
// once per registration, on that thread; a thread that is no helper keeps it.
std::atomic<int> g_released{0};
thread_local bool t_holding = false;
void release_holding() {
  if (t_holding) g_released.fetch_add(1);
  t_holding = false;
}

TEST(HelperTeam, WhatAHelperKeepsIsGivenBackWhenItParks) {
  g_released = 0;
  for (int round = 0; round < 3; ++round) {
    HelperTeam team;
    std::atomic<int> ran{0};
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(team.add([&] {
        t_holding = true;
        release_when_parked(&release_holding);
        release_when_parked(&release_holding);  // twice, run once
        ran.fetch_add(1);
      }));
    }
    // Work not started by join() never runs: wait for all four first.
    ASSERT_TRUE(eventually([&] { return ran.load() == 4; }));
    team.join();
    // join() returns once the helpers gave it back.
    EXPECT_EQ(g_released.load(), 4 * (round + 1)) << "after round " << round;
  }
  t_holding = true;
  release_when_parked(&release_holding);
  std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(t_holding) << "the test's own thread gave back what it keeps";
  EXPECT_EQ(g_released.load(), 12);
}

}  // namespace
}  // namespace j8::async

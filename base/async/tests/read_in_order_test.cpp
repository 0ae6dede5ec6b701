#include "base/async/read_in_order.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace j8::async {
namespace {

// Results come in index order whatever order the threads finish in, and
// no more than `ahead` wait untaken.
TEST(ReadInOrder, TakesInOrderWithinTheBound) {
  for (std::size_t threads : {1u, 2u, 8u}) {
    std::atomic<std::size_t> started{0};
    std::size_t most_ahead = 0;
    std::vector<std::size_t> got;
    read_in_order<std::size_t>(
        200,
        [&](std::size_t i) {
          started.fetch_add(1);
          if (i % 7 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
          return i * 3;
        },
        [&](std::size_t i, std::size_t&& v) {
          EXPECT_EQ(v, i * 3);
          got.push_back(i);
          most_ahead = std::max(most_ahead, started.load() - got.size());
        },
        threads, 4);
    ASSERT_EQ(got.size(), 200u) << threads;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], i);
    EXPECT_LE(most_ahead, 4u + threads) << threads;
  }
}

// A failure on either side ends the work and reaches the caller; nothing
// after a failed read is taken.
TEST(ReadInOrder, FailuresReachTheCaller) {
  struct Case {
    const char* name;
    bool read_fails;
  } cases[] = {{"read", true}, {"take", false}};
  for (const auto& c : cases) {
    std::vector<std::size_t> got;
    try {
      read_in_order<int>(
          100,
          [&](std::size_t i) {
            if (c.read_fails && i == 10) throw std::runtime_error("boom");
            // the reads before the failing one end after it
            if (c.read_fails && i < 10) std::this_thread::sleep_for(std::chrono::milliseconds(2));
            return static_cast<int>(i);
          },
          [&](std::size_t i, int&&) {
            if (!c.read_fails && i == 10) throw std::runtime_error("boom");
            got.push_back(i);
          },
          4);
      ADD_FAILURE() << c.name << ": no failure";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "boom") << c.name;
    }
    ASSERT_EQ(got.size(), 10u) << c.name;
    EXPECT_EQ(got.back(), 9u) << c.name;
  }
}

// With every helper thread of the caller's priority held by other work,
// the caller reads each file itself rather than wait for a helper.
TEST(ReadInOrder, TheCallerReadsWhenNoHelperIsFree) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<std::size_t> holding{0};
  HelperTeam hog;
  for (std::size_t i = 0; i < kMostHelpers; ++i) {
    ASSERT_TRUE(hog.add([&] {
      ++holding;
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
    }));
  }
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (holding < kMostHelpers && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(holding.load(), kMostHelpers);
  std::vector<std::size_t> got;
  std::atomic<std::size_t> elsewhere{0};
  const auto me = std::this_thread::get_id();
  read_in_order<std::size_t>(
      100,
      [&](std::size_t i) {
        if (std::this_thread::get_id() != me) ++elsewhere;
        return i;
      },
      [&](std::size_t i, std::size_t&& v) {
        EXPECT_EQ(v, i);
        got.push_back(i);
      },
      8);
  EXPECT_EQ(got.size(), 100u);
  EXPECT_EQ(elsewhere.load(), 0u);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  hog.join();
}

}  // namespace
}  // namespace j8::async

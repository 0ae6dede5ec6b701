#include "base/async/for_blocks.hpp"

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace j8::async {
namespace {

// Every index is stepped exactly once, whatever the split; with more than
// one block and thread the work is shared out.
TEST(ForBlocks, StepsEachIndexOnce) {
  struct Case {
    std::size_t n, block, threads;
  };
  for (const Case& c : {Case{0, 4, 4}, Case{1, 4, 4}, Case{4, 4, 4}, Case{5, 4, 4}, Case{1000, 7, 6}, Case{300, 1, 1}}) {
    std::vector<std::atomic<int>> seen(c.n);
    std::mutex m;
    std::set<std::thread::id> threads;
    for_blocks(c.n, c.block, c.threads, [&](std::size_t i) {
      seen[i].fetch_add(1);
      std::lock_guard lock(m);
      threads.insert(std::this_thread::get_id());
    });
    for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(seen[i].load(), 1) << c.n << " " << i;
    // One block, or one thread: all on the caller.
    if (c.n <= c.block || c.threads < 2) EXPECT_LE(threads.size(), 1u) << c.n;
  }
}

// A step's exception reaches the caller after the helpers are done, and
// the blocks not yet begun are not run.
TEST(ForBlocks, AFailedStepIsRethrownAndStopsTheRest) {
  std::atomic<std::size_t> ran{0};
  std::atomic<bool> failing{false};
  EXPECT_THROW(for_blocks(100000, 1, 4,
                          [&](std::size_t i) {
                            ran.fetch_add(1);
                            if (i == 10) {
                              failing = true;
                              throw std::runtime_error("bad row");
                            }
                            // The later steps wait for the failing one, and
                            // then take their time: on a loaded machine the
                            // helpers ran through the whole range while the
                            // step that failed had not begun yet.
                            if (i > 10) {
                              while (!failing.load()) std::this_thread::yield();
                              std::this_thread::sleep_for(std::chrono::microseconds(50));
                            }
                          }),
               std::runtime_error);
  EXPECT_LT(ran.load(), 100000u);
}

}  // namespace
}  // namespace j8::async

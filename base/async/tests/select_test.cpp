/*
 * Checks that the scan in select_ready_from is exact for a given start, and that select_ready,
 * which takes no start, returns a ready index or -1 and spreads its picks over the inputs.
 */
#include "base/async/select.hpp"

#include <array>

#include <gtest/gtest.h>

namespace {

using j8::async::select_ready;
using j8::async::select_ready_from;

struct FromCase {
  std::array<bool, 5> ready;
  // Entries of `ready` past this count must be ignored, as the span ends here.
  std::size_t inputs;  // how many of `ready` are in use
  // May lie beyond the inputs: start 7 with one input still finds index 0. With ready inputs 1 and
  // 3, start 4 wraps round to 1.
  std::size_t start;
  int want;
};

TEST(SelectReady, FirstReadyAtOrAfterTheStartWrappingRound) {
  constexpr bool o = false, X = true;
  const FromCase cases[] = {
      {{o, o, o, o, o}, 5, 0, -1},
      {{o, o, o, o, o}, 5, 3, -1},
      {{X, o, o, o, o}, 5, 0, 0},
      {{X, o, o, o, o}, 5, 4, 0},
      {{o, o, X, o, o}, 5, 0, 2},
      {{o, X, o, X, o}, 5, 2, 3},
      {{o, X, o, X, o}, 5, 4, 1},
      {{X, X, X, X, X}, 5, 3, 3},
      {{o, o, o, o, X}, 5, 4, 4},
      {{o, X, X, o, o}, 2, 0, 1},
      {{X, o, o, o, o}, 1, 7, 0},
      {{X, o, o, o, o}, 0, 0, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(select_ready_from(std::span<const bool>(c.ready.data(), c.inputs), c.start), c.want)
        << "start " << c.start << ", " << c.inputs << " inputs";
  }
}

TEST(SelectReady, PicksOnlyReadyInputsAndNoneWhenNoneIsReady) {
  EXPECT_EQ(select_ready({false, false, false, false, false}), -1);
  EXPECT_EQ(select_ready(std::span<const bool>()), -1);
  // Either ready input is a valid answer, so the check is repeated and accepts both.
  for (int i = 0; i < 200; ++i) {
    const int k = select_ready({false, true, false, true, false});
    EXPECT_TRUE(k == 1 || k == 3) << k;
    EXPECT_EQ(select_ready({false, false, false, false, true}), 4);
  }
}

TEST(SelectReady, AnInputAlwaysReadyDoesNotStarveTheOthers) {
  // With every input ready, a fixed scan order would always pick the first.
  std::array<int, 5> picked{};
  for (int i = 0; i < 5000; ++i) {
    const int k = select_ready({true, true, true, true, true});
    // Stops the test before a -1 could be cast to a huge index.
    ASSERT_GE(k, 0);
    picked[static_cast<std::size_t>(k)] += 1;
  }
  // Each is picked about 1000 times; far from 0 or from all.
  for (int n : picked) {
    EXPECT_GT(n, 500);
    EXPECT_LT(n, 1500);
  }
}

}  // namespace

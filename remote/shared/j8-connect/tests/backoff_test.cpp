#include "remote/shared/j8-connect/backoff.hpp"

#include <gtest/gtest.h>

namespace j8::connect {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

TEST(Backoff, ClientRangesGrowToTheCap) {
  const std::pair<long, long> ranges[] = {{500, 1000},   {1000, 2000},   {2000, 4000},   {4000, 8000},
                                          {8000, 16000}, {16000, 32000}, {30000, 60000}, {30000, 60000}};
  for (double x : {0.0, 0.5, 0.9999999999999999}) {
    Backoff b = Backoff::client();
    auto now = std::chrono::steady_clock::now();
    for (const auto& [lo, hi] : ranges) {
      auto d = b.next_delay_at(now, x).count();
      EXPECT_GE(d, lo);
      EXPECT_LE(d, hi);
    }
  }
  Backoff real = Backoff::client();
  for (int i = 0; i < 8; ++i) {
    auto d = real.next_delay().count();
    EXPECT_GE(d, 250);
    EXPECT_LE(d, 60'000);
  }
}

TEST(Backoff, HomeCapAndSaturation) {
  Backoff b = Backoff::home();
  auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) b.next_delay_at(now, 0.0);
  EXPECT_EQ(b.next_delay_at(now, 0.0), ms(15'000));
  b.attempts = UINT32_MAX;
  auto d = b.next_delay_at(now, 0.5);
  EXPECT_EQ(b.attempts, UINT32_MAX);
  EXPECT_EQ(d, ms(22'500));
}

TEST(Backoff, ALongRouteResetsTheCount) {
  auto now = std::chrono::steady_clock::now();
  Backoff b = Backoff::client();
  for (int i = 0; i < 5; ++i) b.next_delay_at(now, 0.0);
  b.connected_since = now - 29s;
  EXPECT_EQ(b.next_delay_at(now, 0.0), ms(16'000));  // not reset
  b.connected_since = now - 30s;
  EXPECT_EQ(b.next_delay_at(now, 0.0), ms(500));
  EXPECT_FALSE(b.connected_since);
}

}  // namespace
}  // namespace j8::connect

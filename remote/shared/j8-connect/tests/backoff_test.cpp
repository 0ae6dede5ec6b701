/*
 * Checks how the delays between dial attempts grow, stop at their cap and start over, on Backoff
 * objects built from the client and home configurations. The tests pass next_delay_at a fixed time
 * and a position x from 0 to just under 1, so results are exact without sleeping. Drawing a delay
 * also advances the count, so the number of earlier draws decides the range.
 */
#include "remote/shared/j8-connect/backoff.hpp"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "remote/shared/j8-connect/client.hpp"
#include "remote/shared/j8-connect/home_socket.hpp"

namespace j8::connect {
namespace {

using namespace std::chrono_literals;
using ms = std::chrono::milliseconds;

// The back-off the dialling ends run with: made from their configuration.
struct ConfiguredCase {
  const char* name;
  Backoff backoff;
  // The range of each delay from the first, the last repeating.
  std::vector<std::pair<long, long>> ranges;
};

class ConfiguredBackoff : public testing::TestWithParam<ConfiguredCase> {};

TEST_P(ConfiguredBackoff, RangesGrowToTheCap) {
  const auto& c = GetParam();
  for (double x : {0.0, 0.5, 0.9999999999999999}) {
    // A fresh copy for each x, as the draws advance the count and the ranges start from the first
    // attempt.
    Backoff b = c.backoff;
    auto now = std::chrono::steady_clock::now();
    for (const auto& [lo, hi] : c.ranges) {
      auto d = b.next_delay_at(now, x).count();
      EXPECT_GE(d, lo);
      EXPECT_LE(d, hi);
    }
  }
  // next_delay takes neither time nor x, so only bounds loose enough for every attempt are
  // checked.
  Backoff real = c.backoff;
  const long cap = c.ranges.back().second;
  for (int i = 0; i < 8; ++i) {
    auto d = real.next_delay().count();
    EXPECT_GE(d, 250);
    EXPECT_LE(d, cap);
  }
}

// Upper ends double and lower ends are half of them: Client's seventh would be 64000, is cut to
// 60000, and so starts at 30000.
INSTANTIATE_TEST_SUITE_P(
    Ends, ConfiguredBackoff,
    testing::Values(ConfiguredCase{"Client",
                                   ClientConfig{}.backoff(),
                                   {{500, 1000},
                                    {1000, 2000},
                                    {2000, 4000},
                                    {4000, 8000},
                                    {8000, 16000},
                                    {16000, 32000},
                                    {30000, 60000},
                                    {30000, 60000}}},
                    ConfiguredCase{"Home",
                                   HomeConfig{}.backoff(),
                                   {{500, 1000},
                                    {1000, 2000},
                                    {2000, 4000},
                                    {4000, 8000},
                                    {8000, 16000},
                                    {15000, 30000},
                                    {15000, 30000}}}),
    [](const testing::TestParamInfo<ConfiguredCase>& info) { return std::string(info.param.name); });

// The LAN client's shorter cap, say, comes through its configuration.
TEST(Backoff, AConfiguredBaseAndCapAreWhatRuns) {
  ClientConfig client;
  client.backoff_base = 100ms;
  client.backoff_cap = 5s;
  Backoff b = client.backoff();
  auto now = std::chrono::steady_clock::now();
  auto first = b.next_delay_at(now, 0.0);
  EXPECT_EQ(first, ms(100));
  // Upper ends run 200, 400, 800, 1600, 3200, then 5000 instead of 6400, so ten more draws are
  // well past the cap.
  for (int i = 0; i < 10; ++i) b.next_delay_at(now, 0.0);
  EXPECT_EQ(b.next_delay_at(now, 0.0), ms(2'500));
  EXPECT_EQ(b.next_delay_at(now, 0.9999999999999999), ms(5'000));
}

TEST(Backoff, HomeCapAndSaturation) {
  Backoff b = HomeConfig{}.backoff();
  auto now = std::chrono::steady_clock::now();
  for (int i = 0; i < 6; ++i) b.next_delay_at(now, 0.0);
  EXPECT_EQ(b.next_delay_at(now, 0.0), ms(15'000));
  // A count that wrapped to 0 would bring back the short first delays; x = 0.5 lands midway
  // between 15000 and 30000.
  b.attempts = UINT32_MAX;
  auto d = b.next_delay_at(now, 0.5);
  EXPECT_EQ(b.attempts, UINT32_MAX);
  EXPECT_EQ(d, ms(22'500));
}

TEST(Backoff, ALongRouteResetsTheCount) {
  auto now = std::chrono::steady_clock::now();
  Backoff b = ClientConfig{}.backoff();
  for (int i = 0; i < 5; ++i) b.next_delay_at(now, 0.0);
  b.connected_since = now - 29s;
  EXPECT_EQ(b.next_delay_at(now, 0.0), ms(16'000));  // not reset
  // Exactly 30 s is enough to reset, and the start time is used up with it.
  b.connected_since = now - 30s;
  EXPECT_EQ(b.next_delay_at(now, 0.0), ms(500));
  EXPECT_FALSE(b.connected_since);
}

}  // namespace
}  // namespace j8::connect

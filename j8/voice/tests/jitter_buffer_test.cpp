#include "j8/voice/jitter_buffer.hpp"

#include <gtest/gtest.h>

namespace j8::voice {
namespace {

crypto::Bytes pkt(std::uint8_t b) { return crypto::Bytes{b}; }

// What pops give, as text: the frame's byte, "L" for lost, "B" for buffering.
std::string pops(JitterBuffer& j, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) {
    auto p = j.pop();
    if (auto* f = std::get_if<JitterFrame>(&p)) {
      out += std::to_string(f->packet[0]) + (f->recovered ? "r" : "");
    } else if (std::holds_alternative<JitterLost>(p)) {
      out += "L";
    } else {
      out += "B";
    }
    out += ' ';
  }
  return out;
}

void push(JitterBuffer& j, std::uint32_t seq, bool recovered = false) {
  j.push(seq, pkt(static_cast<std::uint8_t>(seq)), recovered, seq * 20.0, seq * 20.0);
}

TEST(JitterBuffer, PlaysInOrderAndCountsGapsLateAndDuplicates) {
  JitterBuffer j(20, 40, 120);
  push(j, 5);
  EXPECT_EQ(pops(j, 1), "B ");  // one frame is below the 2-frame target
  push(j, 6);
  push(j, 8);
  EXPECT_EQ(pops(j, 4), "5 6 L 8 ");
  EXPECT_EQ(j.counters().lost, 1u);
  push(j, 7);
  EXPECT_EQ(j.counters().late, 1u);
  push(j, 9);
  push(j, 9);
  EXPECT_EQ(j.counters().duplicates, 1u);
  push(j, 9, true);  // a copy of a queued primary: dropped, not counted
  EXPECT_EQ(j.counters().duplicates, 1u);
  push(j, 10, true);
  EXPECT_EQ(pops(j, 2), "9 10r ");
  EXPECT_EQ(j.counters().fec_recovered, 1u);
}

TEST(JitterBuffer, PrimaryReplacesRecoveredCopy) {
  JitterBuffer j(20, 40, 120);
  push(j, 7, true);
  push(j, 7);
  push(j, 8);
  EXPECT_EQ(pops(j, 2), "7 8 ");
  EXPECT_EQ(j.counters().fec_recovered, 0u);
}

TEST(JitterBuffer, FiveConcealedEmptyTicksThenBuffering) {
  JitterBuffer j(20, 40, 120);
  push(j, 1);
  push(j, 2);
  EXPECT_EQ(pops(j, 2), "1 2 ");
  EXPECT_EQ(pops(j, 6), "L L L L L B ");
  EXPECT_EQ(j.counters().underruns, 6u);
  push(j, 3);
  EXPECT_EQ(pops(j, 1), "B ");
}

TEST(JitterBuffer, CapacityAndTargetFollowTheBounds) {
  JitterBuffer j(20, 40, 120);
  for (std::uint32_t i = 0; i < 12; ++i) push(j, i);
  EXPECT_EQ(j.queued(), 10u);
  EXPECT_EQ(j.counters().dropped, 2u);
  // 0 and 1 went; the first pop trims 2 as well (10 > target 2 + 3).
  EXPECT_EQ(pops(j, 1), "3 ");

  JitterBuffer k(10, 20, 120);
  EXPECT_EQ(k.capacity(), 16u);
  EXPECT_EQ(k.target_frames(), 2u);
  // Transits differing by 40 ms drive the estimate up toward 40 ms.
  for (int i = 0; i < 400; ++i) k.push(i, pkt(1), false, i * 10.0 + (i % 2) * 40.0, i * 10.0);
  EXPECT_NEAR(k.jitter_ms(), 40.0, 0.5);
  EXPECT_EQ(k.target_frames(), 11u);
}

}  // namespace
}  // namespace j8::voice

// LAN admission bookkeeping with the time given: pools, per-address limits,
// blocking after repeated failures, the handshake token bucket and the
// replay table.
#include <gtest/gtest.h>

#include "remote/shared/j8-connect/lan_admission.hpp"

namespace j8::connect {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

ip::address addr(std::uint32_t i) { return ip::address_v4(0xc0a80000u + i); }  // 192.168.x.y

TEST(LanAdmission, GlobalAndPerAddressLimits) {
  DirectServerConfig cfg;
  const auto t = LanClock::now();
  LanAdmission a;
  // Four waiting connections from one address; the fifth is refused.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.admit(cfg, addr(1), t));
  EXPECT_FALSE(a.admit(cfg, addr(1), t));
  // Sixteen waiting in the unknown pool; a seventeenth from a new address is refused...
  for (std::uint32_t i = 2; i < 14; ++i) ASSERT_TRUE(a.admit(cfg, addr(i), t)) << i;
  EXPECT_FALSE(a.admit(cfg, addr(100), t));
  // ...while an address that set up a session an hour ago enters the known pool.
  LanAdmission b;
  b.authenticated(cfg, addr(200), false, t - 1h);
  for (std::uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(b.admit(cfg, addr(i + 1), t));
  auto known = b.admit(cfg, addr(200), t);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->known);
  // After 25 hours it is unknown again (and the unknown pool is full).
  LanAdmission c;
  c.authenticated(cfg, addr(200), false, t - 25h);
  for (std::uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(c.admit(cfg, addr(i + 1), t));
  EXPECT_FALSE(c.admit(cfg, addr(200), t));
  // 32 connections per address, 256 in all.
  LanAdmission d;
  for (int i = 0; i < 32; ++i) {
    ASSERT_TRUE(d.admit(cfg, addr(1), t));
    d.authenticated(cfg, addr(1), false, t);
  }
  EXPECT_FALSE(d.admit(cfg, addr(1), t));
  for (std::uint32_t i = 0; i < 224; ++i) {
    ASSERT_TRUE(d.admit(cfg, addr(10 + i), t));
    d.authenticated(cfg, addr(10 + i), false, t);
  }
  EXPECT_EQ(d.connections(), 256u);
  EXPECT_FALSE(d.admit(cfg, addr(999), t));
  d.release(addr(1), false, false);
  EXPECT_TRUE(d.admit(cfg, addr(999), t));
}

TEST(LanAdmission, FailuresBlockAnAddress) {
  DirectServerConfig cfg;
  const auto t = LanClock::now();
  struct Case {
    std::string name;
    std::chrono::seconds gap;
    bool success_after_four;
    bool blocked;
  };
  for (const auto& c : std::vector<Case>{{"200 s apart", 200s, false, true},
                                         {"301 s apart", 301s, false, false},
                                         {"a session set-up in between", 10s, true, false}}) {
    LanAdmission a;
    auto now = t;
    bool blocked = false;
    for (int i = 0; i < 4; ++i, now += c.gap) blocked |= a.record_failure(cfg, addr(5), now);
    if (c.success_after_four) {
      a.authenticated(cfg, addr(5), false, now);
      for (int i = 0; i < 4; ++i, now += c.gap) blocked |= a.record_failure(cfg, addr(5), now);
    } else {
      blocked |= a.record_failure(cfg, addr(5), now);
    }
    EXPECT_EQ(blocked, c.blocked) << c.name;
    EXPECT_EQ(!a.admit(cfg, addr(5), now + 1s).has_value(), c.blocked) << c.name;
  }
  // After the block, the first admission clears it.
  LanAdmission a;
  for (int i = 0; i < 5; ++i) a.record_failure(cfg, addr(6), t);
  EXPECT_FALSE(a.admit(cfg, addr(6), t + 299s));
  EXPECT_TRUE(a.admit(cfg, addr(6), t + 300s));
}

TEST(LanAdmission, TokenBucketAndReplayTable) {
  DirectServerConfig cfg;
  const auto t = LanClock::now();
  LanAdmission a;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(a.take_token(cfg, t));
  EXPECT_FALSE(a.take_token(cfg, t));
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(a.take_token(cfg, t + 1s));
  EXPECT_FALSE(a.take_token(cfg, t + 1s));

  Key32 d{};
  d[0] = 7;
  EXPECT_EQ(a.check_replay(cfg, d, 1, t), ReplayCheck::Fresh);
  EXPECT_EQ(a.check_replay(cfg, d, 1, t + 10s), ReplayCheck::Fresh);
  EXPECT_EQ(a.check_replay(cfg, d, 2, t + 10s), ReplayCheck::Replayed);
  EXPECT_EQ(a.check_replay(cfg, d, 2, t + 300s), ReplayCheck::Fresh);
  EXPECT_EQ(a.check_replay(cfg, d, 1, t + 301s), ReplayCheck::Replayed);
  // A full table of live entries refuses new messages.
  DirectServerConfig small = cfg;
  small.replay_capacity = 3;
  LanAdmission b;
  for (std::uint8_t i = 0; i < 3; ++i) {
    Key32 k{};
    k[0] = i;
    ASSERT_EQ(b.check_replay(small, k, 1, t), ReplayCheck::Fresh);
  }
  Key32 k{};
  k[0] = 9;
  EXPECT_EQ(b.check_replay(small, k, 1, t + 1s), ReplayCheck::Full);
  EXPECT_EQ(b.check_replay(small, k, 1, t + 300s), ReplayCheck::Fresh);
}

}  // namespace
}  // namespace j8::connect

// LAN admission bookkeeping with the time given: pools (the unknown one
// shared fairly), per-address limits, blocking after repeated failures and
// quick closes, the handshake token bucket with each address's share, the
// replay table and the rate of refusal log lines.
#include <gtest/gtest.h>

#include <map>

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

TEST(LanAdmission, QuickClosesCountAFractionOfAFailure) {
  DirectServerConfig cfg;
  const auto t = LanClock::now();
  struct Case {
    std::string name;
    int failures;
    int quick_closes;
    std::chrono::seconds gap;
    bool blocked;
  };
  for (const auto& c : std::vector<Case>{{"nineteen quick closes", 0, 19, 1s, false},
                                         {"twenty quick closes", 0, 20, 1s, true},
                                         {"twenty quick closes 301 s apart", 0, 20, 301s, false},
                                         {"four failures and three quick closes", 4, 3, 1s, false},
                                         {"four failures and four quick closes", 4, 4, 1s, true}}) {
    LanAdmission a;
    auto now = t;
    bool blocked = false;
    for (int i = 0; i < c.failures; ++i, now += c.gap) blocked |= a.record_failure(cfg, addr(5), now);
    for (int i = 0; i < c.quick_closes; ++i, now += c.gap) blocked |= a.record_quick_close(cfg, addr(5), now);
    EXPECT_EQ(blocked, c.blocked) << c.name;
    EXPECT_EQ(!a.admit(cfg, addr(5), now).has_value(), c.blocked) << c.name;
  }
}

TEST(LanAdmission, UnknownPoolIsSharedBetweenAddresses) {
  DirectServerConfig cfg;
  const auto t = LanClock::now();
  struct Case {
    std::uint32_t addresses;  // each asks for a place in turn, four rounds
    std::uint32_t places;     // what each holds then
    bool newcomer;            // whether a never-seen address still gets in
  };
  for (const auto& c : std::vector<Case>{{1, 4, true}, {2, 4, true}, {4, 3, true}, {5, 2, true}, {8, 1, true},
                                         {16, 1, false}}) {
    LanAdmission a;
    std::map<std::uint32_t, std::uint32_t> held;
    for (int round = 0; round < 4; ++round)
      for (std::uint32_t i = 1; i <= c.addresses; ++i)
        if (a.admit(cfg, addr(i), t)) ++held[i];
    for (std::uint32_t i = 1; i <= c.addresses; ++i) EXPECT_EQ(held[i], c.places) << c.addresses << " addresses";
    EXPECT_EQ(a.admit(cfg, addr(999), t).has_value(), c.newcomer) << c.addresses << " addresses";
  }
  // A place given back, by a release or a session set-up, raises the
  // others' shares again.
  LanAdmission a;
  for (std::uint32_t i = 1; i <= 8; ++i) ASSERT_TRUE(a.admit(cfg, addr(i), t));
  EXPECT_FALSE(a.admit(cfg, addr(1), t));
  a.release(addr(8), true, false);
  EXPECT_TRUE(a.admit(cfg, addr(1), t));
  ASSERT_TRUE(a.admit(cfg, addr(8), t));
  EXPECT_FALSE(a.admit(cfg, addr(2), t));
  a.authenticated(cfg, addr(7), false, t);
  EXPECT_TRUE(a.admit(cfg, addr(2), t));
}

TEST(LanAdmission, HandshakeMessagesWithinEachAddressShare) {
  DirectServerConfig cfg;
  const auto t = LanClock::now();
  std::uint16_t next = 0;
  auto fresh = [&] {
    Key32 d{};
    ++next;
    d[0] = static_cast<std::uint8_t>(next);
    d[1] = static_cast<std::uint8_t>(next >> 8);
    return d;
  };
  LanAdmission a;
  for (std::uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(a.admit(cfg, addr(i), t));
  // One address: an eighth of the bucket's burst at once, then its rate.
  for (int i = 0; i < 8; ++i) ASSERT_EQ(a.check_handshake(cfg, addr(1), fresh(), 1, t), HandshakeCheck::Forward) << i;
  EXPECT_EQ(a.check_handshake(cfg, addr(1), fresh(), 1, t), HandshakeCheck::RateLimited);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(a.check_handshake(cfg, addr(1), fresh(), 1, t + 1s), HandshakeCheck::Forward) << i;
  EXPECT_EQ(a.check_handshake(cfg, addr(1), fresh(), 1, t + 1s), HandshakeCheck::RateLimited);
  // The other addresses have their own shares, up to the bucket's.
  LanAdmission b;
  for (std::uint32_t i = 1; i <= 5; ++i) ASSERT_TRUE(b.admit(cfg, addr(i), t));
  for (std::uint32_t i = 1; i <= 4; ++i)
    for (int k = 0; k < 8; ++k) ASSERT_EQ(b.check_handshake(cfg, addr(i), fresh(), i, t), HandshakeCheck::Forward);
  EXPECT_EQ(b.check_handshake(cfg, addr(5), fresh(), 5, t), HandshakeCheck::RateLimited);

  // A replay from another connection is refused before it costs a token;
  // the same message again on its own connection passes and costs one.
  LanAdmission c;
  for (std::uint32_t i = 1; i <= 2; ++i) ASSERT_TRUE(c.admit(cfg, addr(i), t));
  const Key32 d = fresh();
  ASSERT_EQ(c.check_handshake(cfg, addr(1), d, 1, t), HandshakeCheck::Forward);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.check_handshake(cfg, addr(2), d, 2, t), HandshakeCheck::Replayed);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.check_handshake(cfg, addr(2), fresh(), 2, t), HandshakeCheck::Forward) << i;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(c.check_handshake(cfg, addr(1), d, 1, t), HandshakeCheck::Forward) << i;
  EXPECT_EQ(c.check_handshake(cfg, addr(1), d, 1, t), HandshakeCheck::RateLimited);
  // A full replay table refuses before a token is taken.
  DirectServerConfig small = cfg;
  small.replay_capacity = 2;
  LanAdmission e;
  ASSERT_TRUE(e.admit(small, addr(1), t));
  const Key32 kept = fresh();
  ASSERT_EQ(e.check_handshake(small, addr(1), kept, 1, t), HandshakeCheck::Forward);
  ASSERT_EQ(e.check_handshake(small, addr(1), fresh(), 1, t), HandshakeCheck::Forward);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(e.check_handshake(small, addr(1), fresh(), 1, t), HandshakeCheck::Full);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(e.check_handshake(small, addr(1), kept, 1, t), HandshakeCheck::Forward) << i;
  EXPECT_EQ(e.check_handshake(small, addr(1), kept, 1, t), HandshakeCheck::RateLimited);
}

TEST(LanAdmission, RefusalsAreCountedIntoOneLineAMinute) {
  const auto t = LanClock::now();
  LanAdmission a;
  auto first = a.note_refusal(LanRefusal::Connection, t);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->connections, 1u);
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(a.note_refusal(LanRefusal::Message, t + 1s));
  EXPECT_FALSE(a.note_refusal(LanRefusal::Block, t + 59s));
  auto next = a.note_refusal(LanRefusal::Connection, t + 60s);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->connections, 1u);
  EXPECT_EQ(next->messages, 100u);
  EXPECT_EQ(next->blocks, 1u);
  EXPECT_FALSE(a.note_refusal(LanRefusal::Connection, t + 61s));
}

}  // namespace
}  // namespace j8::connect

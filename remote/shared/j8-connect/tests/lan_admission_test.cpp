// LAN admission bookkeeping with the time given: pools (the unknown one
// shared fairly, its silent connections evicted for newcomers), per-address
// limits, blocking after repeated failures and quick closes, the handshake
// token bucket with each address's share and the reserve for new addresses,
// the replay table and the rate of refusal log lines.
#include <gtest/gtest.h>

#include <map>

#include "remote/shared/j8-connect/lan_admission.hpp"

namespace j8::connect {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

ip::address addr(std::uint32_t i) { return ip::address_v4(0xc0a80000u + i); }  // 192.168.x.y

// No connection's admission: authenticated() then only remembers the address.
constexpr std::uint64_t kNoAdmission = 0;

// Admits a connection from `a` that then sends its first frame.
std::optional<LanAdmission::Admitted> talking(LanAdmission& l, const DirectServerConfig& cfg, ip::address a,
                                              LanInstant t) {
  auto p = l.admit(cfg, a, t);
  if (p) EXPECT_TRUE(l.first_frame(p->admission));
  return p;
}

TEST(LanAdmission, GlobalAndPerAddressLimits) {
  DirectServerConfig cfg;
  const auto t = LanClock::now();
  LanAdmission a;
  // Four waiting connections from one address; the fifth is refused.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(a.admit(cfg, addr(1), t));
  EXPECT_FALSE(a.admit(cfg, addr(1), t));
  for (std::uint32_t i = 1; i <= 4; ++i) ASSERT_TRUE(a.first_frame(i));
  // Sixteen waiting in the unknown pool, each past its first frame; a
  // seventeenth from an address seen before (a quick close) is refused...
  for (std::uint32_t i = 2; i < 14; ++i) ASSERT_TRUE(talking(a, cfg, addr(i), t)) << i;
  a.record_quick_close(cfg, addr(100), t - 1s);
  EXPECT_FALSE(a.admit(cfg, addr(100), t));
  // ...while an address that set up a session an hour ago enters the known pool.
  LanAdmission b;
  b.authenticated(cfg, addr(200), kNoAdmission, t - 1h);
  for (std::uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(talking(b, cfg, addr(i + 1), t));
  auto known = b.admit(cfg, addr(200), t);
  ASSERT_TRUE(known);
  EXPECT_TRUE(known->known);
  // After 25 hours it is unknown again (and the unknown pool is full).
  LanAdmission c;
  c.authenticated(cfg, addr(200), kNoAdmission, t - 25h);
  for (std::uint32_t i = 0; i < 16; ++i) ASSERT_TRUE(talking(c, cfg, addr(i + 1), t));
  EXPECT_FALSE(c.admit(cfg, addr(200), t));
  // 32 connections per address, 256 in all.
  LanAdmission d;
  std::optional<std::uint64_t> first;
  for (int i = 0; i < 32; ++i) {
    auto p = d.admit(cfg, addr(1), t);
    ASSERT_TRUE(p);
    if (!first) first = p->admission;
    d.authenticated(cfg, addr(1), p->admission, t);
  }
  EXPECT_FALSE(d.admit(cfg, addr(1), t));
  for (std::uint32_t i = 0; i < 224; ++i) {
    auto p = d.admit(cfg, addr(10 + i), t);
    ASSERT_TRUE(p);
    d.authenticated(cfg, addr(10 + i), p->admission, t);
  }
  EXPECT_EQ(d.connections(), 256u);
  EXPECT_FALSE(d.admit(cfg, addr(999), t));
  d.release(addr(1), *first);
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
      a.authenticated(cfg, addr(5), kNoAdmission, now);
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

// The whole bucket, over addresses known before (no reserve held back),
// each within its own share: its burst at once, then its rate. A message's
// digest belongs to its connection for the replay window; a full table of
// live digests refuses new ones until they age out.
TEST(LanAdmission, TokenBucketAndReplayTable) {
  DirectServerConfig cfg;
  const auto t = LanClock::now();
  std::uint8_t next = 0;
  auto fresh = [&] {
    Key32 d{};
    d[0] = ++next;
    return d;
  };
  LanAdmission a;
  for (std::uint32_t i = 1; i <= 8; ++i) a.authenticated(cfg, addr(i), kNoAdmission, t - 1h);
  Key32 d{};
  d[1] = 1;  // never one of the fresh digests
  DirectServerConfig small = cfg;
  small.replay_capacity = 2;
  struct Message {
    const DirectServerConfig& cfg;
    std::uint32_t address;
    int count;  // sent in a row, each with a fresh digest unless `same`
    bool same;
    std::uint64_t admission;
    std::chrono::seconds at;
    HandshakeCheck check;
  };
  for (const auto& m : std::vector<Message>{
           {cfg, 1, 8, false, 1, 0s, HandshakeCheck::Forward},  // four shares take the burst of 32
           {cfg, 2, 8, false, 2, 0s, HandshakeCheck::Forward},
           {cfg, 3, 8, false, 3, 0s, HandshakeCheck::Forward},
           {cfg, 4, 8, false, 4, 0s, HandshakeCheck::Forward},
           {cfg, 5, 1, false, 5, 0s, HandshakeCheck::RateLimited},
           {cfg, 5, 8, false, 5, 1s, HandshakeCheck::Forward},  // a second refills 16
           {cfg, 6, 8, false, 6, 1s, HandshakeCheck::Forward},
           {cfg, 7, 1, false, 7, 1s, HandshakeCheck::RateLimited},
           {cfg, 8, 1, true, 8, 10s, HandshakeCheck::Forward},  // the digest is connection 8's
           {cfg, 8, 1, true, 8, 20s, HandshakeCheck::Forward},
           {cfg, 1, 1, true, 1, 20s, HandshakeCheck::Replayed},
           {cfg, 1, 1, true, 1, 310s, HandshakeCheck::Forward},  // aged out: now connection 1's
           {cfg, 8, 1, true, 8, 311s, HandshakeCheck::Replayed},
       }) {
    for (int i = 0; i < m.count; ++i) {
      EXPECT_EQ(a.check_handshake(m.cfg, addr(m.address), m.same ? d : fresh(), m.admission, t + m.at), m.check)
          << m.address << " at " << m.at.count() << " s, message " << i;
    }
  }
  LanAdmission b;
  for (auto [at, check] : std::vector<std::pair<std::chrono::seconds, HandshakeCheck>>{
           {0s, HandshakeCheck::Forward},
           {0s, HandshakeCheck::Forward},
           {1s, HandshakeCheck::Full},
           {300s, HandshakeCheck::Forward},
       }) {
    EXPECT_EQ(b.check_handshake(small, addr(1), fresh(), 1, t + at), check) << at.count() << " s";
  }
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
    bool talked;              // each place's connection sent its first frame
    std::uint32_t places;     // what each holds then
    bool newcomer;            // whether an address seen before (a quick close), holding none, still gets in
  };
  for (const auto& c : std::vector<Case>{{1, true, 4, true}, {2, true, 4, true}, {4, true, 3, true},
                                         {5, true, 2, true}, {8, true, 1, true}, {16, true, 1, false},
                                         {16, false, 1, true}}) {
    LanAdmission a;
    a.record_quick_close(cfg, addr(999), t - 1s);
    std::map<std::uint32_t, std::uint32_t> held;
    for (int round = 0; round < 4; ++round)
      for (std::uint32_t i = 1; i <= c.addresses; ++i)
        if (c.talked ? talking(a, cfg, addr(i), t) : a.admit(cfg, addr(i), t)) ++held[i];
    for (std::uint32_t i = 1; i <= c.addresses; ++i) EXPECT_EQ(held[i], c.places) << c.addresses << " addresses";
    EXPECT_EQ(a.admit(cfg, addr(999), t).has_value(), c.newcomer) << c.addresses << " addresses";
  }
  // A place given back, by a release or a session set-up, raises the
  // others' shares again.
  LanAdmission a;
  std::map<std::uint32_t, std::uint64_t> admission;
  for (std::uint32_t i = 1; i <= 8; ++i) {
    auto p = a.admit(cfg, addr(i), t);
    ASSERT_TRUE(p);
    admission[i] = p->admission;
  }
  EXPECT_FALSE(a.admit(cfg, addr(1), t));
  a.release(addr(8), admission[8]);
  EXPECT_TRUE(a.admit(cfg, addr(1), t));
  ASSERT_TRUE(a.admit(cfg, addr(8), t));
  EXPECT_FALSE(a.admit(cfg, addr(2), t));
  a.authenticated(cfg, addr(7), admission[7], t);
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
  EXPECT_EQ(a.check_handshake(cfg, addr(1), fresh(), 1, t), HandshakeCheck::OverShare);
  for (int i = 0; i < 4; ++i)
    ASSERT_EQ(a.check_handshake(cfg, addr(1), fresh(), 1, t + 1s), HandshakeCheck::Forward) << i;
  EXPECT_EQ(a.check_handshake(cfg, addr(1), fresh(), 1, t + 1s), HandshakeCheck::OverShare);
  // The other addresses have their own shares; together they take the
  // bucket down to its reserve (a quarter of the burst), which is left for
  // the first message of an address new to the bucket and for known ones.
  LanAdmission b;
  b.authenticated(cfg, addr(60), kNoAdmission, t - 1h);
  ASSERT_EQ(b.check_handshake(cfg, addr(60), fresh(), 60, t - 10s), HandshakeCheck::Forward);
  std::map<std::uint32_t, int> forwarded;
  for (std::uint32_t i = 1; i <= 3; ++i)
    for (int k = 0; k < 8; ++k) forwarded[i] += b.check_handshake(cfg, addr(i), fresh(), i, t) == HandshakeCheck::Forward;
  EXPECT_EQ(forwarded, (std::map<std::uint32_t, int>{{1, 8}, {2, 8}, {3, 8}}));
  struct Message {
    std::uint32_t address;
    std::chrono::seconds at;
    HandshakeCheck check;
  };
  for (const auto& m : std::vector<Message>{
           {4, 0s, HandshakeCheck::Forward},        // new to the bucket: from the reserve
           {4, 0s, HandshakeCheck::RateLimited},    // seen, its share not used up: the reserve is not its
           {50, 0s, HandshakeCheck::Forward},       // new to the bucket
           {50, 0s, HandshakeCheck::RateLimited},   // no longer
           {60, 0s, HandshakeCheck::Forward},       // known
           {100, 0s, HandshakeCheck::Forward},      // five more new ones take the rest of the reserve
           {101, 0s, HandshakeCheck::Forward},
           {102, 0s, HandshakeCheck::Forward},
           {103, 0s, HandshakeCheck::Forward},
           {104, 0s, HandshakeCheck::Forward},
           {105, 0s, HandshakeCheck::RateLimited},  // less than one token left
           {105, 1s, HandshakeCheck::Forward},      // a second of refill: above the reserve again
       }) {
    EXPECT_EQ(b.check_handshake(cfg, addr(m.address), fresh(), m.address, t + m.at), m.check)
        << m.address << " at " << m.at.count() << " s";
  }
  // An address heard from longer than the replay window ago is new again.
  auto again = t + 400s;
  for (std::uint32_t i = 200; i <= 202; ++i)
    for (int k = 0; k < 8; ++k) b.check_handshake(cfg, addr(i), fresh(), i, again);
  EXPECT_EQ(b.check_handshake(cfg, addr(203), fresh(), 203, again), HandshakeCheck::Forward);
  EXPECT_EQ(b.check_handshake(cfg, addr(203), fresh(), 203, again), HandshakeCheck::RateLimited);
  EXPECT_EQ(b.check_handshake(cfg, addr(4), fresh(), 4, again), HandshakeCheck::Forward);
  // A refused message still costs its address's share: past it, the
  // refusals say so.
  for (int k = 0; k < 6; ++k) EXPECT_EQ(b.check_handshake(cfg, addr(203), fresh(), 203, again), HandshakeCheck::RateLimited);
  EXPECT_EQ(b.check_handshake(cfg, addr(203), fresh(), 203, again), HandshakeCheck::OverShare);

  // A replay from another connection is refused before it costs a token;
  // the same message again on its own connection passes and costs one.
  LanAdmission c;
  for (std::uint32_t i = 1; i <= 2; ++i) ASSERT_TRUE(c.admit(cfg, addr(i), t));
  const Key32 d = fresh();
  ASSERT_EQ(c.check_handshake(cfg, addr(1), d, 1, t), HandshakeCheck::Forward);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(c.check_handshake(cfg, addr(2), d, 2, t), HandshakeCheck::Replayed);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(c.check_handshake(cfg, addr(2), fresh(), 2, t), HandshakeCheck::Forward) << i;
  for (int i = 0; i < 7; ++i) EXPECT_EQ(c.check_handshake(cfg, addr(1), d, 1, t), HandshakeCheck::Forward) << i;
  EXPECT_EQ(c.check_handshake(cfg, addr(1), d, 1, t), HandshakeCheck::OverShare);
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
  EXPECT_EQ(e.check_handshake(small, addr(1), kept, 1, t), HandshakeCheck::OverShare);
}

// The table of addresses' shares is bounded: with it full of addresses heard
// from within the replay window, a further one is refused; once they have
// aged out, it is new.
TEST(LanAdmission, SharesOfTheBucketAreBounded) {
  DirectServerConfig cfg;
  cfg.replay_capacity = 4 * kLanTableLimit;
  const auto t = LanClock::now();
  std::uint32_t next = 0;
  auto fresh = [&] {
    Key32 d{};
    ++next;
    for (int i = 0; i < 4; ++i) d[i] = static_cast<std::uint8_t>(next >> (8 * i));
    return d;
  };
  LanAdmission a;
  for (std::uint32_t i = 0; i < kLanTableLimit; ++i) a.check_handshake(cfg, addr(0x10000 + i), fresh(), 1, t);
  EXPECT_EQ(a.check_handshake(cfg, addr(1), fresh(), 1, t + 10s), HandshakeCheck::RateLimited);
  EXPECT_EQ(a.check_handshake(cfg, addr(0x10000), fresh(), 1, t + 10s), HandshakeCheck::Forward);
  EXPECT_EQ(a.check_handshake(cfg, addr(1), fresh(), 1, t + 300s), HandshakeCheck::Forward);
}

// When the unknown pool is full, the oldest connection that has sent no
// first frame, of the address with the most strikes, makes room for an
// address that holds no place there; the evicted connection's address
// takes a quick close's strike. With none silent, an address never seen
// still finds one of a few places kept beyond the pool.
TEST(LanAdmission, ASilentConnectionMakesRoomForANewAddress) {
  DirectServerConfig cfg;
  const auto t = LanClock::now();
  struct Case {
    std::string name;
    std::uint32_t talked;  // of the sixteen holders (addresses 1 to 16, in order), the first ones past their first frame
    std::uint32_t asking;  // the address that asks for a place
    std::optional<std::uint32_t> struck;   // an address with two quick closes before
    bool blocked;                          // the asking address was blocked before
    bool admitted;
    std::optional<std::uint64_t> evicted;  // the admission evicted
  };
  for (const auto& c : std::vector<Case>{
           {"all silent: the oldest goes", 0, 100, std::nullopt, false, true, 1},
           {"the oldest three talked: the fourth goes", 3, 100, std::nullopt, false, true, 4},
           {"the most struck address's goes first", 0, 100, 9, false, true, 9},
           {"every one talked: a place kept for the never seen", 16, 100, std::nullopt, false, true, std::nullopt},
           {"every one talked and the address was seen: refused", 16, 100, 100, false, false, std::nullopt},
           {"an address holding a place evicts nobody", 0, 5, std::nullopt, false, false, std::nullopt},
           {"a blocked address evicts nobody", 0, 100, std::nullopt, true, false, std::nullopt}}) {
    LanAdmission a;
    if (c.blocked)
      for (int i = 0; i < 5; ++i) a.record_failure(cfg, addr(c.asking), t);
    if (c.struck)
      for (int i = 0; i < 2; ++i) a.record_quick_close(cfg, addr(*c.struck), t);
    for (std::uint32_t i = 1; i <= 16; ++i) {
      auto p = a.admit(cfg, addr(i), t);
      ASSERT_TRUE(p) << c.name;
      if (i <= c.talked) ASSERT_TRUE(a.first_frame(p->admission));
    }
    auto p = a.admit(cfg, addr(c.asking), t + 1s);
    ASSERT_EQ(p.has_value(), c.admitted) << c.name;
    EXPECT_EQ(a.connections(), c.admitted ? 17u : 16u) << c.name;
    EXPECT_EQ(a.waiting(), c.admitted && !c.evicted ? 17u : 16u) << c.name;
    if (!c.admitted) continue;
    EXPECT_EQ(p->evicted, c.evicted) << c.name;
    if (!c.evicted) continue;
    EXPECT_FALSE(a.first_frame(*c.evicted)) << c.name;
    // The evicted connection's release gives back no place a second time:
    // the next newcomer evicts another silent one.
    a.release(addr(static_cast<std::uint32_t>(*c.evicted)), *c.evicted);
    EXPECT_EQ(a.connections(), 16u) << c.name;
    auto q = a.admit(cfg, addr(101), t + 1s);
    ASSERT_TRUE(q) << c.name;
    EXPECT_TRUE(q->evicted) << c.name;
    EXPECT_EQ(a.waiting(), 16u) << c.name;
  }
  // A connection of an address never seen goes after one of an address
  // seen before, however old.
  {
    DirectServerConfig two = cfg;
    two.max_pending_unknown = 2;
    LanAdmission a;
    auto first = a.admit(two, addr(1), t);
    a.check_handshake(two, addr(2), Key32{}, 0, t);  // addr(2) is heard from
    auto second = a.admit(two, addr(2), t);
    ASSERT_TRUE(first && second);
    auto p = a.admit(two, addr(3), t);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->evicted, second->admission);
  }
  // Four places are kept beyond the pool.
  LanAdmission a;
  for (std::uint32_t i = 1; i <= 16; ++i) ASSERT_TRUE(talking(a, cfg, addr(i), t));
  for (std::uint32_t i = 100; i < 104; ++i) ASSERT_TRUE(talking(a, cfg, addr(i), t)) << i;
  EXPECT_FALSE(a.admit(cfg, addr(104), t));
  // Twenty evictions block an address, nineteen do not.
  for (const int evictions : {19, 20}) {
    DirectServerConfig one = cfg;
    one.max_pending_unknown = 1;
    LanAdmission a;
    for (int k = 0; k < evictions; ++k) {
      auto silent = a.admit(one, addr(1), t);
      ASSERT_TRUE(silent) << k;
      auto p = a.admit(one, addr(1000 + k), t);
      ASSERT_TRUE(p) << k;
      EXPECT_EQ(p->evicted, silent->admission);
      a.release(addr(1), silent->admission);
      a.release(addr(1000 + k), p->admission);
    }
    EXPECT_EQ(a.admit(one, addr(1), t).has_value(), evictions < 20) << evictions << " evictions";
  }
}

// A connection admitted while its pool is at least half full has a second,
// not the configured three, for its first frame.
TEST(LanAdmission, FirstFrameWaitIsShorterInACrowdedPool) {
  DirectServerConfig cfg;
  const auto t = LanClock::now();
  LanAdmission a;
  a.authenticated(cfg, addr(200), kNoAdmission, t - 1h);
  std::vector<std::chrono::nanoseconds> unknown, known;
  for (std::uint32_t i = 1; i <= 9; ++i) unknown.push_back(a.admit(cfg, addr(i), t)->first_frame_wait);
  for (int i = 0; i < 4; ++i) known.push_back(a.admit(cfg, addr(200), t)->first_frame_wait);
  using std::chrono::nanoseconds;
  const nanoseconds full = 3s, crowded = 1s;
  EXPECT_EQ(unknown, (std::vector<nanoseconds>{full, full, full, full, full, full, full, crowded, crowded}));
  EXPECT_EQ(known, (std::vector<nanoseconds>{full, full, full, crowded}));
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

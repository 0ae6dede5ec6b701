/*
 * Tests the transfer and resume grants, the path comparison and the counting of matching names.
 * Most grant tests pass their own time points, counted from a fixed base, so expiry edges are hit
 * exactly and without sleeping.
 */
#include "j8/daemon/security/grants.hpp"

#include <gtest/gtest.h>

namespace j8::daemon::security {
namespace {

using namespace std::chrono_literals;

TEST(TransferGrants, SamePairTwiceLeavesOneWithTheLaterExpiry) {
  TransferGrants g;
  auto t0 = SteadyClock::time_point{} + 1000s;
  g.add("phone", "/work/a", GrantKind::folder, t0);
  g.add("phone", "/work//a/", GrantKind::folder, t0 + 10s);  // the same path, written differently
  g.add("phone", "/work/a", GrantKind::tree, t0 + 10s);
  g.add("Phone", "/work/a", GrantKind::folder, t0 + 10s);  // callers compare exactly here
  // Four adds leave three grants: the second only renews the first, while another kind or another
  // spelling of the caller stands alone. The renewed grant runs 600 s from the later add, to t0 +
  // 610 s.
  auto s = g.snapshot();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].caller, "phone");
  EXPECT_EQ(s[0].kind, GrantKind::folder);
  EXPECT_EQ(s[0].expires, t0 + 10s + 600s);
}

// Repeated slashes, a trailing slash and "." are ignored, but ".." is not resolved. A parent, a
// child or a longer name with the same beginning does not match.
TEST(GrantPaths, ComponentWise) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"/work/a", "/work/a", true},      {"/work//a/", "/work/a", true}, {"/work/./a", "/work/a", true},
      {"/work/a/b", "/work/a", false},   {"/work/ab", "/work/a", false}, {"/work/a/../b", "/work/b", false},
      {"/work", "/work/a", false},       {"work/a", "/work/a", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_grant_path(c.a, c.b), c.same) << c.a << " " << c.b;
  }
}

TEST(TransferGrants, ExpiryAndTheLimit) {
  TransferGrants g;
  auto t0 = SteadyClock::time_point{} + 1000s;
  g.add("a", "/old", GrantKind::read, t0);
  g.add("a", "/new", GrantKind::read, t0 + 600s);  // the first expires exactly now
  ASSERT_EQ(g.snapshot().size(), 1u);
  EXPECT_EQ(g.snapshot()[0].path, "/new");

  TransferGrants full;
  // The 257 adds run from /p0 to /p256 with equal times; at the limit of 256 the earliest added,
  // /p0, gives way.
  for (int i = 0; i < 257; ++i) full.add("a", "/p" + std::to_string(i), GrantKind::read, t0);
  auto s = full.snapshot();
  ASSERT_EQ(s.size(), 256u);
  EXPECT_EQ(s.front().path, "/p1");
  EXPECT_EQ(s.back().path, "/p256");
}

TEST(TransferGrants, RevokeUsesTheNormalFormAndClearEmpties) {
  TransferGrants g;
  g.add("phone", "/a", GrantKind::read);
  g.add("laptop", "/a", GrantKind::read);
  // Revoking ignores case, outer spaces and trailing dots, although add() keeps differently
  // written callers apart.
  g.revoke_caller(" PHONE.. ");
  ASSERT_EQ(g.snapshot().size(), 1u);
  EXPECT_EQ(g.snapshot()[0].caller, "laptop");
  g.clear();
  EXPECT_TRUE(g.snapshot().empty());
}

TEST(ResumeGrants, OnceAndFreshForUnderFiveMinutes) {
  auto t0 = SteadyClock::time_point{} + 1000s;
  struct Case {
    SteadyClock::duration after;
    bool want;
  } cases[] = {{0s, true}, {299900ms, true}, {300s, false}, {-5s, true}};
  // An age of 299.9 s is still good and exactly 300 s is not; a take dated before the remember
  // succeeds. Even the refused take uses the grant up, so the size is 0 in each case.
  for (const auto& c : cases) {
    ResumeGrants g;
    g.remember("phone", "clipboard_sync", t0);
    EXPECT_EQ(g.take("phone", "clipboard_sync", t0 + c.after), c.want);
    EXPECT_FALSE(g.take("phone", "clipboard_sync", t0 + c.after));  // used at most once
    EXPECT_EQ(g.size(), 0u);
  }
}

TEST(ResumeGrants, StaleGrantsGoAtTheNextRememberAndPairsAreExact) {
  auto t0 = SteadyClock::time_point{} + 1000s;
  ResumeGrants g;
  g.remember("phone", "clipboard_sync", t0);
  g.remember("phone", "voice", t0 + 100s);
  EXPECT_EQ(g.size(), 2u);
  // At t0 + 350 s the first grant is 350 s old and goes, the second is 250 s old and stays, and
  // the new one makes two again.
  g.remember("laptop", "voice", t0 + 350s);  // drops the first
  EXPECT_EQ(g.size(), 2u);
  EXPECT_FALSE(g.take("laptop", "clipboard_sync", t0 + 351s));
  EXPECT_FALSE(g.take("Laptop", "voice", t0 + 351s));
  EXPECT_TRUE(g.take("laptop", "voice", t0 + 351s));
  g.clear();
  // This grant would be only 1 s old, so age cannot explain the refusal; clear() must have removed
  // it.
  EXPECT_FALSE(g.take("phone", "voice", t0 + 101s));
}

// "Mac" counts "mac" and " MAC " in the first list and "Mac" in the second, giving 3. Only ASCII
// letters ignore case, so "mäc" matches "Mäc" but not "MÄC". A blank name counts 0 even though the
// first list holds blanks.
TEST(CountNameMatches, Table) {
  std::vector<std::string> tailnet{"mac", " MAC ", "", "  ", "Mäc"};
  std::vector<std::string> connect{"Mac", "macbook", "MÄC"};
  struct Case {
    std::string name;
    std::size_t want;
  } cases[] = {{"Mac", 3}, {"  mac\t", 3}, {"", 0}, {"   ", 0}, {"mäc", 1}, {"MÄC", 1}, {"macbook", 1}, {"ma", 0}};
  for (const auto& c : cases) EXPECT_EQ(count_name_matches(tailnet, connect, c.name), c.want) << c.name;
}

}  // namespace
}  // namespace j8::daemon::security

#include "j8/daemon/security/tailnet_lookup.hpp"

#include <gtest/gtest.h>

namespace j8::daemon::security {
namespace {

using namespace std::chrono_literals;

TEST(TailnetLookup, StartsEmptyAndReusesAnswersWithinTheirAge) {
  auto t = TailnetLookup::create();
  auto t0 = TailnetLookup::Clock::time_point{} + 100s;
  EXPECT_FALSE(t->status(1h, t0));  // the first question always runs the program
  EXPECT_FALSE(t->whois("100.64.0.2", 1h, t0));
  EXPECT_FALSE(t->peer_warmed("laptop"));

  device_records::Status s;
  s.BackendState = "Running";
  t->store_status(s, t0);
  EXPECT_EQ(t->status(5s, t0 + 4s), s);
  EXPECT_FALSE(t->status(5s, t0 + 5s));

  device_records::Whois w;
  w.Node = device_records::WhoisNode{"laptop.tail.ts.net.", "laptop", {}, "n1"};
  t->store_whois("100.64.0.2", w, t0);
  EXPECT_EQ(t->whois("100.64.0.2", 60s, t0 + 1s), w);
  EXPECT_FALSE(t->whois("100.64.0.3", 60s, t0 + 1s));

  t->note_peer_warmed("laptop", t0);
  EXPECT_EQ(t->peer_warmed("laptop"), t0);
}

}  // namespace
}  // namespace j8::daemon::security

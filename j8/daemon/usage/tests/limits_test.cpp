/*
 * Checks how usage payloads from Claude and Codex become limit windows, and what is then worked
 * out from those windows: merged state, pace, projected exhaustion, alerts and plan classes. Most
 * tests call free functions on literal JSON or hand-built windows. The last one drives a tracker
 * over a temporary directory, feeding it readings and then looking both at the entry it returns
 * and at the SQLite file it wrote. Times are literals around 1'800'000'000'000 ms, passed in as
 * now or set as the tracker's fixed clock, so that clock has to be moved before the step that
 * should see the new time.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/usage/store.hpp"

namespace j8::daemon::usage {
namespace {

namespace bj = boost::json;

TEST(LimitWindows, ClaudeRateLimitEvents) {
  struct Case {
    const char* event;
    const char* want;  // id:used:status per window
  };
  // Utilization is a fraction that comes out as a percentage capped at 100, so 0.425 gives 42.5
  // and 2.5 gives 100. The unknown key "nope" yields no window. A rejection without a figure
  // counts as 100 and limited, while one with overage in use keeps its 90 and is a warning. In the
  // fourth case no rateLimitType is named and both windows stand at 50, yet the warning goes to
  // seven_day alone.
  const Case cases[] = {
      {R"({"unifiedWindows":{"five_hour":{"utilization":0.425,"resetsAt":1790000000},"nope":{"utilization":1}}})",
       "five_hour:42.5:-"},
      {R"({"status":"rejected","rateLimitType":"seven_day","resetsAt":1790000000})", "seven_day:100:limited"},
      {R"({"status":"rejected","isUsingOverage":true,"rateLimitType":"seven_day","utilization":0.9})",
       "seven_day:90:warning"},
      {R"({"status":"allowed_warning","unifiedWindows":{"five_hour":{"utilization":0.5},"seven_day":{"utilization":0.5}}})",
       "five_hour:50:-,seven_day:50:warning"},
      {R"({"status":"allowed","rateLimitType":"five_hour","utilization":2.5})", "five_hour:100:allowed"},
      {R"({"status":"allowed"})", ""},
  };
  for (const auto& c : cases) {
    auto windows = read_claude_rate_limit_event(bj::parse(c.event), std::nullopt);
    std::string got;
    for (const auto& w : windows) {
      if (!got.empty()) got += ",";
      // fmt writes a whole double without a decimal part, so 50.0 compares equal to "50" in the
      // wanted text. A missing status shows as "-" to keep it apart from "allowed".
      got += w.id + ":" + fmt::format("{}", w.used_pct) + ":" +
             (w.status ? std::string(json::to_string(*w.status)) : std::string("-"));
    }
    EXPECT_EQ(got, c.want) << c.event;
  }
  // The model name passed as the second argument names the scoped window: "Claude Design" becomes
  // the id part claude_design and stays as written in the label.
  auto scoped = read_claude_rate_limit_event(
      bj::parse(R"({"rateLimitType":"seven_day_overage_included","utilization":0.3})"), std::string("Claude Design"));
  ASSERT_EQ(scoped.size(), 1u);
  EXPECT_EQ(scoped[0].id, "model:claude_design");
  // C2 B7 is the middle dot in UTF-8. The space after it also ends the hex escape, which would
  // otherwise take in a following hex digit.
  EXPECT_EQ(scoped[0].label, "Weekly \xc2\xb7 Claude Design");
}

TEST(LimitWindows, CodexSnapshots) {
  // Both spellings of the percentage key, usedPercent and used_percent, are read. The free plan's
  // primary window states no duration and gets 43200 minutes, which is 30 days. The secondary, at
  // 10079 minutes, is one short of a week and is not labelled weekly.
  auto s = read_codex_snapshot(bj::parse(
      R"({"planType":"free","primary":{"usedPercent":150,"resetsAt":1790000000},"secondary":{"used_percent":20,"windowDurationMins":10079},"credits":{"hasCredits":false,"unlimited":true,"balance":"5"}})"));
  ASSERT_EQ(s.windows.size(), 2u);
  EXPECT_EQ(s.windows[0].label, "Monthly");
  EXPECT_EQ(s.windows[0].duration_mins, 43200u);
  EXPECT_EQ(s.windows[0].used_pct, 100);
  EXPECT_EQ(s.windows[0].status, WindowStatus::limited);
  // The payload gives the reset in seconds, the window keeps it in milliseconds.
  EXPECT_EQ(s.windows[0].resets_at_ms, 1'790'000'000'000);
  EXPECT_EQ(s.windows[1].label, "Session");
  ASSERT_TRUE(s.credits);
  // hasCredits is false in the payload; unlimited alone is enough to count as having credits.
  EXPECT_TRUE(s.credits->has_credits);
  EXPECT_EQ(s.credits->balance, "5");
  // A snapshot for another limitId adds nothing, even though it carries a primary window.
  auto other = read_codex_snapshot(bj::parse(R"({"limitId":"gpt-x","primary":{"usedPercent":1},"credits":{}})"));
  EXPECT_TRUE(other.windows.empty());
  EXPECT_FALSE(other.credits);
  // The plan name is matched by exact case here: "Free" does not get the monthly window but the
  // 300-minute one. A reset time of 0 means no reset time, not 1970.
  auto capital = read_codex_snapshot(bj::parse(R"({"planType":"Free","primary":{"usedPercent":1,"resetsAt":0}})"));
  EXPECT_EQ(capital.windows[0].duration_mins, 300u);
  EXPECT_FALSE(capital.windows[0].resets_at_ms);
}

TEST(LimitWindows, MergeKeepsWhatAReadingLacks) {
  std::map<std::string, Window> m;
  Window w{"five_hour", WindowKind::session, "Session", 40, 1000, 300, WindowStatus::warning};
  EXPECT_TRUE(merge_windows(m, {w}));
  // The result tells whether the merge changed the map, so the same reading again gives false.
  EXPECT_FALSE(merge_windows(m, {w}));
  Window bare{"five_hour", WindowKind::session, "Session", 41, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_TRUE(merge_windows(m, {bare}));
  // The bare reading moved the percentage from 40 to 41 but had no reset time or status, so the
  // earlier 1000 and the warning must survive it.
  EXPECT_EQ(m["five_hour"].resets_at_ms, 1000);
  EXPECT_EQ(m["five_hour"].status, WindowStatus::warning);
}

TEST(LimitWindows, PaceAndProjection) {
  const std::int64_t now = 1'800'000'000'000;
  auto pace = [&](double used) {
    // The reset is 302'400'000 ms away, which is 3.5 days or half of the 10080-minute week, so 50
    // percent is the expected use. 57 is 7 points ahead, 55 is still on pace at exactly 5 points
    // over, and 44.9 is under at 5.1 points below.
    Window w{"seven_day", WindowKind::weekly, "Weekly", used, now + 302'400'000, 10080, std::nullopt};
    return window_view(w, now, {}).at("pace");
  };
  // Boost.JSON writes doubles with an exponent, hence 5E1 for 50.
  EXPECT_EQ(bj::serialize(pace(57)), R"({"expected_pct":5E1,"delta_pts":7E0,"verdict":"ahead"})");
  EXPECT_EQ(pace(55).at("verdict").as_string(), "on_pace");
  EXPECT_EQ(pace(44.9).at("verdict").as_string(), "under");
  // Use grows by 10 points a minute. From 30 the remaining 70 points take 7 minutes, or 420'000
  // ms. That lies before a reset in 10 minutes, but after one in 5 minutes, where no exhaustion is
  // projected.
  Samples s{{now - 120'000, 10}, {now - 60'000, 20}, {now, 30}};
  EXPECT_EQ(project_exhaustion(s, now + 600'000, now), now + 420'000);
  EXPECT_FALSE(project_exhaustion(s, now + 300'000, now));
  // The fall from 45 to 5 marks a reset. Taken over all five samples use would be falling, so a
  // projection is possible just from the samples after the drop: 5, 6, 7.
  Samples reset{{now - 240'000, 40}, {now - 180'000, 45}, {now - 120'000, 5}, {now - 60'000, 6}, {now, 7}};
  EXPECT_TRUE(project_exhaustion(reset, std::nullopt, now));
  // These samples span 119'999 ms, one short of the two minutes that sufficed above.
  EXPECT_FALSE(project_exhaustion({{now - 119'999, 1}, {now - 60'000, 2}, {now, 3}}, std::nullopt, now));
}

TEST(LimitAlerts, TextsAndOrder) {
  const std::int64_t now = 1'800'000'000'000;
  AlertInput in;
  in.account_id = "claude-system";
  in.account_name = "Claude (this machine)";
  in.window = {"five_hour", WindowKind::session, "Session", 79.6, now + 4 * 3'600'000 + 12 * 60'000 + 30'000, 300, std::nullopt};
  in.now_ms = now;
  in.pace_alerts = false;
  // 79.6 and 80.4 both round to 80, yet the second alone raises an alert, so the threshold is
  // tested on the unrounded figure. The text does round, and it drops the odd 30 seconds of the
  // remaining time.
  EXPECT_TRUE(window_alerts(in).empty());
  in.window.used_pct = 80.4;
  auto a = window_alerts(in);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].text, "Claude (this machine): 5-hour window at 80%, resets in 4h 12m.");
  EXPECT_EQ(a[0].used_pct, 80.4);
  in.window.used_pct = 100;
  in.window.status = WindowStatus::warning;
  a = window_alerts(in);
  // A full window gives the limited alert alone, without an approaching one beside it, even when
  // the reported status is still a warning.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].kind, AlertKind::limited);
  // A reset since the last reading, then the new figures.
  in.window = {"seven_day", WindowKind::weekly, "Weekly", 3, now + 7'200'000, 10080, std::nullopt};
  in.previous = Memory{95, std::nullopt, now};
  // Lowered so that the new 3 percent is already over the threshold and one call has to return
  // both alerts, the reset first.
  in.threshold_pct = 1;
  a = window_alerts(in);
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].kind, AlertKind::reset);
  EXPECT_EQ(a[0].text, "Claude (this machine): the weekly window was reset, it is available again.");
  EXPECT_EQ(a[1].kind, AlertKind::approaching);
}

TEST(LimitPlans, ClassesAndLabels) {
  EXPECT_EQ(plan_class(true, "ProLite"), PlanClass::personal);
  EXPECT_EQ(plan_label(true, "ProLite"), "Pro Lite");
  EXPECT_EQ(plan_class(true, "enterprise_custom"), PlanClass::enterprise);
  EXPECT_EQ(plan_label(true, "enterprise_custom"), "Enterprise custom");
  EXPECT_EQ(plan_class(true, "Plus_Max"), PlanClass::unknown);
  // An unknown name still gets a readable label: first letter raised, the rest lowered,
  // underscores turned into spaces. With the flag false, as in the last check below, underscores
  // stay.
  EXPECT_EQ(plan_label(true, "Plus_Max"), "Plus max");
  EXPECT_EQ(plan_class(false, "MAX"), PlanClass::personal);
  EXPECT_EQ(plan_label(false, "MAX"), "Max");
  EXPECT_EQ(plan_label(false, "claude_max_5x"), "Claude_max_5x");
}

TEST(LimitTracker, ReadingsHistoryAlertsAndTheSavedState) {
  fs::test::TempDir dir;
  auto t = UsageTracker::open(dir.path(), "box", nullptr);
  std::int64_t now = 1'800'000'000'000;
  t->set_fixed_clock(now);
  const UsageAccount acct{"claude-system", "Claude (this machine)", std::nullopt, false, true};
  // The reset at 1800009000 s is 2.5 hours after the start of the fixed clock. The weekly window
  // stays at 10 percent throughout, so the alert counted below comes from the five-hour window.
  auto report = [&](double utilization) {
    return bj::parse(R"({"unifiedWindows":{"five_hour":{"utilization":)" + std::to_string(utilization) +
                     R"(,"resetsAt":1800009000},"seven_day":{"utilization":0.1}}})");
  };
  t->on_rate_limits(acct, report(0.40), 0);
  t->set_fixed_clock(now += 30'000);
  t->on_rate_limits(acct, report(0.4004), 0);  // moved less than 0.05 points within a minute
  t->set_fixed_clock(now += 30'000);
  t->on_rate_limits(acct, report(0.85), 0);
  // The query runs in a separate sqlite3 process, so it sees just what the tracker has committed
  // to the file.
  auto sql = [&](const std::string& q) {
    return process::run_capture({"sqlite3", (dir.path() / "usage.sqlite").string(), q}).out;
  };
  EXPECT_EQ(sql("SELECT count(*) FROM obs WHERE window_id='five_hour'"), "2\n");
  EXPECT_EQ(sql("SELECT count(*) FROM alerts"), "1\n");
  auto entry = t->limits_entry(acct);
  EXPECT_EQ(entry.at("state").as_string(), "ok");
  EXPECT_EQ(entry.at("source").as_string(), "claude.rate_limit_event");
  ASSERT_EQ(entry.at("windows").as_array().size(), 2u);
  EXPECT_EQ(entry.at("windows").as_array()[0].at("id").as_string(), "five_hour");
  // A partial update keeps the windows it does not carry; a restart reads
  // the saved state back.
  t->on_rate_limits(acct, bj::parse(R"({"unifiedWindows":{"five_hour":{"utilization":0.9}}})"), 0);
  auto again = UsageTracker::open(dir.path(), "box", nullptr);
  again->set_fixed_clock(now);
  EXPECT_EQ(again->limits_entry(acct).at("windows").as_array().size(), 2u);
  // Keys of API-key accounts show no plan limits.
  const UsageAccount api{"claude-key", "Key", std::nullopt, false, false};
  EXPECT_EQ(t->limits_entry(api).at("plan_class").as_string(), "api");
  EXPECT_EQ(t->limits_entry(api).at("state").as_string(), "unsupported");
  // The tick raises the reset once the window's reset time has passed.
  t->set_fixed_clock(1'800'009'000'000 + 1000);
  t->tick_pass();
  t->tick_pass();
  EXPECT_EQ(sql("SELECT count(*) FROM alerts WHERE json LIKE '%\"reset\"%'"), "1\n");
}

}  // namespace
}  // namespace j8::daemon::usage

/*
 * Tests the usage history end to end: rows are written straight into the tracker's SQLite
 * database, and its summary, conversation list and refusal messages are then compared with
 * worked-out totals. The fixture opens the tracker first, pins its clock and adds three homes;
 * rec() then adds one usage row per call and summary() or thread_usage() reads them back. Since
 * the clock is fixed, day buckets and range limits can be checked to the exact edge. The last test
 * stands apart and checks in memory how a folder is matched to a project.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/usage/store.hpp"

namespace j8::daemon::usage {
namespace {

namespace bj = boost::json;

// A midnight in UTC, so that offsets in whole kDay steps land exactly on day edges.
constexpr std::int64_t kNow = 1'782'950'400'000;  // 2026-07-02T00:00:00Z
constexpr std::int64_t kDay = 86'400'000;

// Each test gets its own temp folder and database, so rows and keys of one test cannot meet those
// of another.
class History : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tracker must be opened before the first sql() call: nothing else in the fixture creates
    // the tables that the inserts below rely on.
    tracker_ = UsageTracker::open(dir_.path(), "box", nullptr);
    tracker_->set_fixed_clock(kNow);
    // Homes 1 and 3 point at the temp folder, which exists; home 2 points at a path that does not,
    // for the source expected as "missing". Homes 1 and 2 are defaults, which decides whether
    // summary() gives them an account.
    sql("INSERT INTO homes(id, key, provider, real, display, is_default) VALUES "
        "(1, 'claude:home:/h/.claude', 'claude', '" + dir_.path().string() + "', '~/.claude', 1),"
        "(2, 'codex:home:/h/.codex', 'Codex', '/nowhere', '~/.codex', 1),"
        "(3, 'codex:home:/h/.codex2', 'codex', '" + dir_.path().string() + "', '~/.codex2', 0)");
  }
  // Runs the sqlite3 command line tool on the tracker's database file, so the tool must be
  // installed. A failing statement throws with the tool's error text, which ends the test instead
  // of leaving it with missing rows.
  std::string sql(const std::string& text) {
    auto r = process::run_capture({"sqlite3", (dir_.path() / "usage.sqlite").string(), text});
    if (!r.status.success()) throw std::runtime_error(r.err);
    return r.out;
  }
  // One rec row: file, home, ts, model, session, cwd, tokens, cost, speed, key, rkey, side.
  void rec(int file, int home, std::int64_t ts, std::string model, std::string session, std::string cwd, int input,
           int output, std::string cost, int speed, int key, int rkey, int side) {
    // The insert names no columns, so the values must follow the table's column order. Texts are
    // pasted in unescaped and must hold no single quote; cost is raw SQL, so "NULL" is a real null
    // and "0.25" a number. An empty cwd becomes NULL, not an empty text.
    sql("INSERT INTO rec VALUES (" + std::to_string(file) + "," + std::to_string(home) + "," + std::to_string(ts) +
        ",'" + model + "','" + session + "'," + (cwd.empty() ? "NULL" : "'" + cwd + "'") + "," +
        std::to_string(input) + ",0,0," + std::to_string(output) + ",0," + cost + "," + std::to_string(speed) + "," +
        std::to_string(key) + "," + std::to_string(rkey) + "," + std::to_string(side) + ")");
  }
  bj::object summary(records::UsageSummaryQuery q) {
    // Stands in for the account lookup: a default home belongs to "<provider>-system", another
    // home to no account, which shows up as a null account_id.
    auto accounts = [](std::string_view provider, const std::string&, bool is_default) -> std::optional<std::string> {
      if (!is_default) return std::nullopt;
      return std::string(provider) + "-system";
    };
    return tracker_->summary(q, accounts).as_object();
  }
  // Turns a query's outcome into text, so one comparison covers both cases: the ApiError message
  // or "accepted". Other exception types pass through and fail the test.
  std::string refusal(records::UsageSummaryQuery q) {
    try {
      summary(std::move(q));
    } catch (const ApiError& e) {
      return e.what();
    }
    return "accepted";
  }
  fs::test::TempDir dir_;
  std::shared_ptr<UsageTracker> tracker_;
};

TEST_F(History, EachRequestCountsOnce) {
  // 01:00 UTC on 2026-07-01, inside the day whose bucket starts at 2026-07-01T00:00:00+00:00.
  const std::int64_t t = kNow - kDay + 3'600'000;
  // One key twice: the main transcript's copy stays.
  rec(1, 1, t, "claude-sonnet-4-5", "s1", "/w/app/", 100, 10, "NULL", 0, 7, 70, 1);
  // The two copies differ in input, 100 against 90, so the total tells which one stayed: the side
  // 0 row with 90, although it came second.
  rec(2, 1, t, "claude-sonnet-4-5", "s1", "/w/app", 90, 10, "NULL", 0, 7, 70, 0);
  // One request seen on both sides under two keys: one row in all.
  rec(1, 1, t, "claude-sonnet-4-5", "s2", "", 50, 5, "NULL", 0, 8, 80, 0);
  rec(3, 1, t, "claude-sonnet-4-5", "s2", "", 60, 5, "NULL", 0, 9, 80, 1);
  // Two keys of one request on one side: both stay.
  rec(1, 1, t, "  ", "s3", "", 1000, 0, "NULL", 7, 10, 90, 0);
  // The blank model name is reported as "unknown" and has no price, so these two rows make up the
  // 2000 unpriced tokens.
  rec(1, 1, t, "  ", "s3", "", 1000, 0, "NULL", 0, 11, 90, 0);
  // A home of provider "Codex" counts as claude; its cost is its own.
  rec(4, 2, t, "gpt-5", "c1", "", 1'000'000, 0, "0.25", 0, 12, 120, 0);
  // Codex, negative counts read as 0, a cost of -1 is priced instead.
  rec(5, 3, t, "gpt-5", "c2", "", -5, 1'000'000, "-1", 0, 13, 130, 0);
  // Outside the range.
  rec(1, 1, kNow + kDay, "claude-sonnet-4-5", "s9", "", 1, 1, "NULL", 0, 14, 140, 0);

  records::UsageSummaryQuery q;
  q.tz = "UTC";
  q.group = "model";
  auto s = summary(q);
  const auto& totals = s.at("totals").as_object();
  // Key 7 gives one row, request 80 one, request 90 two, and the two gpt-5 rows one each: 6.
  EXPECT_EQ(totals.at("records").as_uint64(), 6u) << bj::serialize(s);
  // 90 + 50 + 1000 + 1000 + 1,000,000 input tokens.
  EXPECT_EQ(totals.at("tokens").at("input").as_uint64(), 1'002'140u);
  EXPECT_EQ(totals.at("unpriced_tokens").as_uint64(), 2000u);
  const auto& buckets = s.at("buckets").as_array();
  // Four buckets from three model names: the gpt-5 rows stay apart because one counts as claude
  // and the other as codex, even though only "model" was asked for.
  ASSERT_EQ(buckets.size(), 4u) << bj::serialize(buckets);
  // Claude before Codex; within a provider by model.
  EXPECT_EQ(buckets[0].at("model").as_string(), "claude-sonnet-4-5");
  EXPECT_EQ(buckets[0].at("cost_source").as_string(), "priced");
  EXPECT_EQ(buckets[0].at("start").as_string(), "2026-07-01T00:00:00+00:00");
  EXPECT_EQ(buckets[1].at("model").as_string(), "gpt-5");
  EXPECT_EQ(buckets[1].at("cost_source").as_string(), "reported");
  EXPECT_DOUBLE_EQ(buckets[1].at("cost_usd").as_double(), 0.25);
  EXPECT_EQ(buckets[2].at("model").as_string(), "unknown");
  EXPECT_TRUE(buckets[2].at("cost_usd").is_null());
  EXPECT_EQ(buckets[2].at("cost_source").as_string(), "unpriced");
  EXPECT_EQ(buckets[3].at("provider").as_string(), "codex");
  // The stored -1 is ignored, and 1,000,000 output tokens of gpt-5 are priced at 10 dollars; the
  // input of -5 takes nothing off.
  EXPECT_DOUBLE_EQ(buckets[3].at("cost_usd").as_double(), 10.0);
  // Home 3 is not a default home, so the lookup gave it no account.
  EXPECT_TRUE(buckets[3].at("account_id").is_null());
  EXPECT_EQ(s.at("sources").as_array().size(), 3u);
  EXPECT_EQ(s.at("sources").as_array()[1].at("status").as_string(), "missing");
  EXPECT_EQ(s.at("sources").as_array()[0].at("account_id").as_string(), "claude-system");
}

TEST_F(History, GroupsAndProjects) {
  // Midnight UTC on 2026-06-30 is 02:00 at +02:00, so the day bucket starts two hours before the
  // rows, at local midnight.
  const std::int64_t t = kNow - 2 * kDay;
  rec(1, 1, t, "claude-sonnet-4-5", "s1", "/w/app/", 10, 1, "NULL", 0, 1, 1, 0);
  rec(1, 1, t + 1, "claude-opus-4-6", "s2", "/w/app", 10, 1, "0.5", 0, 2, 2, 0);
  records::UsageSummaryQuery q;
  q.tz = "+02:00";
  // Blanks and empty items between the commas are dropped, which leaves the single dimension
  // "provider". Both models then fall into one bucket whose model is null.
  q.group = " , provider ,";
  auto s = summary(q);
  const auto& buckets = s.at("buckets").as_array();
  ASSERT_EQ(buckets.size(), 1u);
  EXPECT_TRUE(buckets[0].at("model").is_null());
  // One row is priced from its tokens and the other brings its own cost of 0.5, hence "mixed".
  EXPECT_EQ(buckets[0].at("cost_source").as_string(), "mixed");
  EXPECT_EQ(buckets[0].at("start").as_string(), "2026-06-30T00:00:00+02:00");
  EXPECT_EQ(s.at("tz").as_string(), "+02:00");
  // A folder with and without its trailing "/" is one project.
  const auto& projects = s.at("projects").as_object();
  ASSERT_EQ(projects.size(), 1u);
  EXPECT_EQ(projects.begin()->key(), "proj:box:/w/app");
  EXPECT_EQ(projects.begin()->value().at("title").as_string(), "app");
}

TEST_F(History, ConversationsThatUsedTheMost) {
  const std::int64_t t = kNow - kDay;
  rec(1, 1, t, "claude-sonnet-4-5", "big", "/w/app", 5000, 10, "NULL", 0, 1, 1, 0);
  // The first row of "big" is both the earlier and the larger one, and the expected model and
  // project are taken from it, not from this later row.
  rec(1, 1, t + 5, "claude-opus-4-6", "big", "/w/other", 100, 1, "NULL", 0, 2, 2, 0);
  // A stored cost of -1 is no amount: the row is priced.
  rec(2, 3, t, "gpt-5", "small", "", 1'000'000, 0, "-1", 0, 3, 3, 0);
  rec(2, 3, t, "unpriced-model", "tiny", "", 1, 0, "NULL", 0, 4, 4, 0);
  auto threads = [&](records::UsageThreadsQuery q) {
    auto accounts = [](std::string_view p, const std::string&, bool d) -> std::optional<std::string> {
      return d ? std::optional(std::string(p) + "-system") : std::nullopt;
    };
    return tracker_->thread_usage(q, accounts).at("threads").as_array();
  };
  // Conversations come by falling cost: "small" costs 1.25 for 1,000,000 input tokens, "big" a few
  // cents at most, and "tiny" has no price and goes last.
  auto all = threads({});
  ASSERT_EQ(all.size(), 3u) << bj::serialize(all);
  EXPECT_EQ(all[0].at("thread_id").as_string(), "imp:box:codex:codex:home:/h/.codex2:small");
  EXPECT_DOUBLE_EQ(all[0].at("cost_usd").as_double(), 1.25);
  EXPECT_EQ(all[1].at("thread_id").as_string(), "imp:box:claude_cli:claude:home:/h/.claude:big");
  EXPECT_EQ(all[1].at("model").as_string(), "claude-sonnet-4-5");
  EXPECT_EQ(all[1].at("project_id").as_string(), "proj:box:/w/app");
  EXPECT_EQ(all[1].at("account_id").as_string(), "claude-system");
  EXPECT_EQ(all[1].at("title").as_string(), "Untitled conversation");
  EXPECT_TRUE(all[2].at("cost_usd").is_null());
  records::UsageThreadsQuery q;
  // The limit is text and a leading plus sign is accepted, while a leading blank is refused below.
  q.limit = "+1";
  EXPECT_EQ(threads(q).size(), 1u);
  q = {};
  q.account = "claude-system";
  EXPECT_EQ(threads(q).size(), 1u);
  // An empty account is still a filter and matches nothing; an unset one lets all conversations
  // through.
  q.account = "";
  EXPECT_EQ(threads(q).size(), 0u);
  for (const char* bad : {"0", "101", " 5", "-3", "abc"}) {
    records::UsageThreadsQuery b;
    b.limit = bad;
    try {
      threads(b);
      ADD_FAILURE() << bad;
    } catch (const ApiError& e) {
      EXPECT_STREQ(e.what(), "limit must be between 1 and 100") << bad;
    }
  }
}

TEST_F(History, RefusedQueries) {
  // Builds a query in UTC and lets the caller change just the fields under test, so a refusal can
  // be traced to those fields.
  auto with = [](auto set) {
    records::UsageSummaryQuery q;
    q.tz = "UTC";
    set(q);
    return q;
  };
  EXPECT_EQ(refusal(with([](auto& q) { q.resolution = "Day"; })), "resolution must be day or hour, not \"Day\"");
  EXPECT_EQ(refusal(with([](auto& q) { q.group = "model,week"; })),
            "unknown group dimension \"week\"; use provider, account, model, project");
  // The shape is right but there is no month 13, so the message differs from that for text that is
  // not a date at all.
  EXPECT_EQ(refusal(with([](auto& q) { q.since = "2026-13-01"; })), "date out of range");
  EXPECT_EQ(refusal(with([](auto& q) { q.since = "2026/07/01"; })),
            "\"2026/07/01\" is neither an RFC 3339 time nor a YYYY-MM-DD date");
  EXPECT_EQ(refusal(with([](auto& q) { q.since = "2026-07-01T25:00:00Z"; })),
            "\"2026-07-01T25:00:00Z\" is not an RFC 3339 time");
  // Any letter T makes a time of it.
  EXPECT_EQ(refusal(with([](auto& q) { q.since = "today"; })), "\"today\" is not an RFC 3339 time");
  // With the clock at 2026-07-02, midnight of 2026-03-31 still passes and one second earlier is
  // refused.
  EXPECT_EQ(refusal(with([](auto& q) { q.since = "2026-03-31"; })), "accepted");
  EXPECT_EQ(refusal(with([](auto& q) { q.since = "2026-03-30T23:59:59Z"; })),
            "since is more than 92 days back: usage history is kept for 92 days");
  // A bare date as until includes that whole day, so the same date twice is a range of one day.
  // Two equal times below are an empty range and are refused.
  EXPECT_EQ(refusal(with([](auto& q) {
              q.since = "2026-07-01";
              q.until = "2026-07-01";
            })),
            "accepted");
  EXPECT_EQ(refusal(with([](auto& q) {
              q.since = "2026-07-01T00:00:00Z";
              q.until = "2026-07-01T00:00:00Z";
            })),
            "until must be after since");
  EXPECT_EQ(refusal(with([](auto& q) {
              q.resolution = "hour";
              q.since = "2026-06-30T00:00:00Z";
              q.until = "2026-07-02T00:00:00Z";
            })),
            "accepted");
  // One millisecond more than the 48 hours accepted above.
  EXPECT_EQ(refusal(with([](auto& q) {
              q.resolution = "hour";
              q.since = "2026-06-29T23:59:59.999Z";
              q.until = "2026-07-02T00:00:00Z";
            })),
            "resolution=hour is for ranges up to 48 hours");
  // rfind from position 0 tests for a prefix, so the rest of the message is left open.
  EXPECT_EQ(refusal(with([](auto& q) { q.tz = "Mars/Base"; })).rfind("unknown time zone Mars/Base", 0), 0u);
}

}  // namespace
}  // namespace j8::daemon::usage

namespace {

TEST(ProjectMatcherTest, TheDeepestImportProjectHoldsTheFolder) {
  using j8::daemon::usage::KnownProject;
  using j8::daemon::usage::ProjectMatcher;
  // The folders are nested on purpose: /w/app lies inside /w, so a path under both must go to the
  // deeper one.
  ProjectMatcher m("box", {KnownProject{"p-outer", "outer", "/w", std::nullopt},
                           KnownProject{"p-inner", "inner", "/w/app", std::string("git.example.com/acme/app")}});
  struct Case {
    const char* cwd;
    const char* id;
  };
  // Matching goes by whole path parts: "/w/apple" starts with the letters of "/w/app" but belongs
  // to "/w". A folder outside both gets an id made from the machine name and the path without its
  // trailing "/".
  const Case cases[] = {
      {"/w/app/src", "p-inner"}, {"/w/app", "p-inner"}, {"/w/apple", "p-outer"},
      {"/w", "p-outer"},         {"/x/y/", "proj:box:/x/y"}, {"/x/y", "proj:box:/x/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(m.project_for(c.cwd), c.id) << c.cwd;
  // Read after the lookups above: the two known projects and the one made for /x/y give three
  // entries, as both spellings of /x/y share an id.
  const auto& found = m.found_projects();
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(found.at("p-inner").remote_key, "git.example.com/acme/app");
  EXPECT_EQ(found.at("p-inner").title, "inner");
  EXPECT_EQ(found.at("proj:box:/x/y").title, "y");
}

}  // namespace

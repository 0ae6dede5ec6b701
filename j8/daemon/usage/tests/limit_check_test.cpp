/*
 * Tests how account limits are checked, along with the smaller rules around accounts and
 * transcript ingestion. The Checks fixture wires a tracker to a fake agent program and counts the
 * checks it starts; tests move the clock or add a session file and watch that count. Checks can go
 * on in the background, so a test waits for them with settle() or a wait time before it reads the
 * result. The remaining tests cover login keys, usage page links, row retention, account order and
 * the refresh flag.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <boost/json.hpp>
#include <fstream>
#include <algorithm>
#include <thread>

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/usage/tests/stand_in.hpp"
#include "j8/daemon/usage/store.hpp"

namespace j8::daemon::usage {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;


// A tracker whose checks run the Claude Code stand-in in the scenario
// `scenario` names, for this machine's login and an API-key account.
struct Checks {
  // Declared first, so it exists before the tracker opens its data folder inside it and is removed
  // after the fixture lets go of the tracker.
  fs::test::TempDir dir;
  std::shared_ptr<UsageTracker> t = UsageTracker::open(dir.path() / "data", "box", {});
  // Shared with the callback below, so a test can change the text between checks and the next
  // check picks it up.
  std::shared_ptr<std::string> scenario = std::make_shared<std::string>("ok");
  std::shared_ptr<int> started = std::make_shared<int>(0);
  UsageAccount system{"claude-system", "Claude (this machine)", std::nullopt, false, true};
  UsageAccount api{"claude-api", "API", std::nullopt, false, false};

  Checks() {
    std::filesystem::create_directories(dir.path() / "home");
    UsageTracker::ScanSources s;
    s.env = [home = dir.path() / "home"] {
      return agentkit::build_agent_env_from({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}, "box");
    };
    // Captures this, so a Checks object must stay where it was built. The API account is listed
    // first on purpose, to show that the results are put in order.
    s.accounts = [this] { return std::vector<UsageAccount>{api, system}; };
    s.env_for = [scenario = scenario, started = started](const std::string&) {
      // The count goes up when a check asks for its environment, so it counts checks started, not
      // checks finished.
      ++*started;
      return AccountEnvChanges{{{"FAKE_CLAUDE_SCENARIO", *scenario}}, {}};
    };
    s.program = [](bool) -> std::optional<std::filesystem::path> { return test::fake_claude(); };
    t->set_scan_sources(std::move(s));
  }
  // Waits about 20 seconds at most (2000 times 10 ms) for a running check to end. ASSERT_FALSE
  // needs a function returning void, and its failure leaves this function, not the calling test.
  void settle() {
    for (int i = 0; i < 2000 && t->probing(system.id); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_FALSE(t->probing(system.id));
  }
  std::string state() {
    // Returns the first entry's state, or an empty text without entries. It asks through
    // account_limits, which may itself start a check when the reading is stale, so compare the
    // count with that in mind.
    for (const auto& e : t->account_limits(system.id, RefreshMode{false, 0ns})) {
      return std::string(e.at("state").as_string());
    }
    return "";
  }
  void live_session() {
    std::filesystem::create_directories(dir.path() / "home/.claude/sessions");
    // The session carries the pid of the test itself, a process that is sure to be running, which
    // makes it count as live.
    std::ofstream(dir.path() / "home/.claude/sessions/1.json")
        << R"({"pid":)" << ::getpid() << R"(,"sessionId":"s1"})";
  }
};

TEST(LimitChecks, TheTickChecksAccountsWithALiveSessionOnly) {
  Checks c;
  c.t->tick_pass();
  EXPECT_EQ(*c.started, 0);
  c.live_session();
  // Same tracker, same accounts: the session file alone takes the count from 0 to 1.
  c.t->tick_pass();
  EXPECT_EQ(*c.started, 1);
  // The saved limits are complete once the background check has ended.
  c.settle();
  const auto saved = c.t->saved_limits();
  EXPECT_EQ(saved.at("claude-system").saved.state, LimitCheckState::ok);
  EXPECT_EQ(saved.at("claude-system").saved.windows.size(), 2u);
  // Within fifteen minutes the tick leaves the account alone.
  c.t->tick_pass();
  EXPECT_EQ(*c.started, 1);

  Checks quiet;
  // With notifications off, even a live session does not make the tick start a check.
  quiet.t->update_settings(bj::parse(R"({"notify":false})"));
  quiet.live_session();
  quiet.t->tick_pass();
  EXPECT_EQ(*quiet.started, 0);
}

TEST(LimitChecks, WaitModeChecksStaleReadingsOnly) {
  Checks c;
  const std::int64_t t0 = 1'790'000'000'000;
  c.t->set_fixed_clock(t0);
  LimitReading r;
  r.windows.push_back(*window_for_key("five_hour", 10, t0 + 3'600'000));
  r.source = LimitSource::claude_rate_limit_event;
  // The reading is exactly 300,000 ms old at t0, which still counts as fresh, so the first call
  // starts nothing. One millisecond later it is stale.
  c.t->record_limits(c.system, r, t0 - 300'000);
  auto entries = c.t->account_limits(std::nullopt, RefreshMode{false, 0ns});
  EXPECT_EQ(*c.started, 0);
  // This machine's login first; the API-key account is never checked.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].at("account_id").as_string(), "claude-system");
  EXPECT_EQ(entries[1].at("plan_class").as_string(), "api");
  EXPECT_EQ(entries[1].at("message").as_string(),
            "This account uses an API key or a cloud profile, which is billed per token and has no plan limits.");
  EXPECT_EQ(entries[1].at("link").at("label").as_string(), "Open Claude usage");
  EXPECT_EQ(entries[1].at("state").as_string(), "unsupported");
  c.t->set_fixed_clock(t0 + 1);
  *c.scenario = "error_login";
  // With a wait time the call returns after the check has ended, so the new state can be read at
  // once; calls with 0ns do not wait.
  c.t->account_limits(std::nullopt, RefreshMode{false, 10s});
  EXPECT_EQ(*c.started, 1);
  EXPECT_FALSE(c.t->probing(c.system.id));
  EXPECT_EQ(c.state(), "signed_out");
  // The failed check counts as an attempt: not again within five minutes.
  c.t->set_fixed_clock(t0 + 1 + 299'999);
  c.t->account_limits(std::nullopt, RefreshMode{false, 0ns});
  EXPECT_EQ(*c.started, 1);
  c.t->set_fixed_clock(t0 + 1 + 300'000);
  c.t->account_limits(std::nullopt, RefreshMode{false, 0ns});
  EXPECT_EQ(*c.started, 2);
  // The last call did not wait, so the check is given time to end before the fixture and its temp
  // folder go.
  c.settle();
}

TEST(LimitChecks, AnEnvironmentThatCannotBeBuiltIsAFailedCheck) {
  Checks c;
  // Takes a copy of the sources, swaps one callback and sets it again. The new callback does not
  // count, so this test looks at the entry instead.
  auto s = c.t->sources();
  s.env_for = [](const std::string&) -> AccountEnvChanges { throw std::runtime_error("no keystore"); };
  c.t->set_scan_sources(s);
  // The call does not wait, yet its entry already shows the failure, and no check is left marked
  // as running.
  auto entries = c.t->account_limits(c.system.id, RefreshMode{true, 0ns});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].at("state").as_string(), "probe_failed");
  EXPECT_EQ(entries[0].at("message").as_string(), "The account's environment could not be prepared (no keystore).");
  EXPECT_FALSE(c.t->probing(c.system.id));
}

// The key of a login: one per identity whatever its letter case and
// blanks, none without a primary text, and never the same for both agents.
TEST(LoginIdentityKey, OneKeyPerIdentity) {
  using O = std::optional<std::string>;
  const auto key = [](bool codex, O a, O b) { return login_identity_key(codex, a, b); };
  EXPECT_EQ(key(false, O(" \t "), O("org")), std::nullopt);
  EXPECT_EQ(key(false, std::nullopt, O("org")), std::nullopt);
  const auto ann = key(false, O("ann@example.com"), std::nullopt);
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->size(), 64u);
  // The hashed text is agent, primary and secondary joined by "|", and a missing secondary leaves
  // the last bar in place. The length is given by hand: 7 + 15 + 1 = 23 bytes, so it must change
  // with the text.
  EXPECT_EQ(*ann, crypto::hex_encode(crypto::sha256(crypto::ByteView(
                      reinterpret_cast<const std::uint8_t*>("claude|ann@example.com|"), 23))));
  // Blank, empty and missing secondary texts give the same key; a real one such as "Org" gives
  // another.
  const struct {
    O primary, secondary;
    bool same;
  } cases[] = {
      {O("  Ann@Example.COM\n"), std::nullopt, true},
      {O("ann@example.com"), O("   "), true},
      {O("ann@example.com"), O(""), true},
      {O("ann@example.com"), O("Org"), false},
      {O("bob@example.com"), std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key(false, c.primary, c.secondary) == ann, c.same) << *c.primary << " " << c.secondary.value_or("<none>");
  }
  EXPECT_NE(key(true, O("ann@example.com"), std::nullopt), ann);
  // Letter case is evened out beyond ASCII too, in both texts.
  EXPECT_EQ(key(false, O("ÄNN@example.com"), O("ÖRG")), key(false, O("änn@example.com"), O("örg")));
}

// Where the person sees usage the agent does not report.
TEST(LoginIdentityKey, ProviderUsagePages) {
  // Billing per token changes the page for Codex accounts, while Claude accounts get the same page
  // either way.
  const struct {
    bool codex, per_token;
    std::string label, path;
  } cases[] = {
      {false, false, "Open Claude usage", "/settings/usage"},
      {false, true, "Open Claude usage", "/settings/usage"},
      {true, true, "Open OpenAI usage", "/usage"},
      {true, false, "Open ChatGPT usage", "/#settings/Usage"},
  };
  for (const auto& c : cases) {
    UsageAccount a;
    a.codex = c.codex;
    Link l = provider_usage_page(a, c.per_token);
    EXPECT_EQ(l.label, c.label);
    ASSERT_TRUE(l.url.starts_with("https://")) << l.url;
    EXPECT_EQ(l.url.substr(l.url.find('/', 8)), c.path) << l.url;
  }
}

}  // namespace
}  // namespace j8::daemon::usage

#include "base/sqlite/sqlite.hpp"

namespace j8::daemon::usage {
namespace {

// Only a transcript that is gone, or older than the retention, loses its
// rows; one that cannot be read this time keeps them.
TEST(UsageIngest, AnUnreadableFileKeepsItsRows) {
  fs::test::TempDir dir;
  auto t = UsageTracker::open(dir.path() / "data", "box", {});
  const auto home = dir.path() / "home/.claude";
  const auto file = home / "projects/-w/s1.jsonl";
  std::filesystem::create_directories(file.parent_path());
  UsageTracker::ScanSources s;
  s.env = [h = dir.path() / "home"] { return agentkit::build_agent_env_from({{"HOME", h.string()}}, "box"); };
  s.homes = [home] { return std::vector<ScanHome>{{"claude", "claude:home:" + home.string(), home.string(), "~/.claude", true}}; };
  t->set_scan_sources(std::move(s));
  {
    // The inner block closes the stream, so both lines are on disk before the first pass. Each
    // line has its own request and message id, so the two are not merged into one row.
    std::ofstream out(file);
    for (int i = 0; i < 2; ++i) {
      out << R"({"timestamp":"2026-12-01T10:00:0)" << i << R"(Z","sessionId":"s1","requestId":"r)" << i
          << R"(","message":{"id":"msg_)" << i << R"(","model":"claude-opus-4-6","usage":{"input_tokens":5,"output_tokens":1}}})"
          << "\n";
    }
  }
  t->set_fixed_clock(1'796'000'000'000);  // 2026-11-30
  // Counts through a fresh connection each time, so it sees what the tracker has stored in the
  // file. step() must come before the value is read.
  auto rows = [&] {
    auto db = sql::Db::open(dir.path() / "data/usage.sqlite");
    auto q = db->query("SELECT count(*) FROM rec");
    q.step();
    return q.int64(0);
  };
  ASSERT_FALSE(t->ingest());
  EXPECT_EQ(rows(), 2);
  // A link in its place is not read under the reading rules; the rows stay.
  std::filesystem::copy_file(file, dir.path() / "elsewhere.jsonl");
  // The copy has to be taken before this, and the link can be made only after it, since
  // create_symlink fails on a path that exists.
  std::filesystem::remove(file);
  std::filesystem::create_symlink(dir.path() / "elsewhere.jsonl", file);
  ASSERT_FALSE(t->ingest());
  EXPECT_EQ(rows(), 2);
  // Gone: its rows go.
  std::filesystem::remove(file);
  // remove() took away the link, not its target: the copy still holds both lines, but the
  // transcript's own path is gone and that decides.
  ASSERT_FALSE(t->ingest());
  EXPECT_EQ(rows(), 0);
}

TEST(UsageAccounts, Order) {
  auto acct = [](std::string id, bool codex) {
    UsageAccount a;
    a.id = std::move(id);
    a.codex = codex;
    return a;
  };
  // Covers each rule: Claude before Codex, then "vm-system" ahead of the other ids, then plain
  // byte order, in which "B" comes before "a".
  std::vector<UsageAccount> accounts{acct("b", true), acct("z", false), acct("vm-system", true), acct("a", false),
                                     acct("vm-system", false), acct("B", false)};
  std::stable_sort(accounts.begin(), accounts.end(), usage_account_order);
  std::vector<std::string> order;
  for (const auto& a : accounts) order.push_back(std::string(a.codex ? "codex:" : "claude:") + a.id);
  EXPECT_EQ(order, (std::vector<std::string>{"claude:vm-system", "claude:B", "claude:a", "claude:z", "codex:vm-system",
                                             "codex:b"}));
}

TEST(UsageQueries, YesTrue) {
  struct Case {
    std::optional<std::string> text;
    bool yes;
  };
  // Just the exact texts "1", "yes" and "true" switch it on: letter case counts, blanks are not
  // trimmed, and a missing or empty value means no.
  for (const auto& c : std::vector<Case>{{"1", true}, {"yes", true}, {"true", true}, {std::nullopt, false},
                                         {"Yes", false}, {"TRUE", false}, {" 1", false}, {"on", false}, {"", false}}) {
    EXPECT_EQ(records::usage_refresh(c.text), c.yes) << c.text.value_or("(none)");
  }
}

}  // namespace
}  // namespace j8::daemon::usage

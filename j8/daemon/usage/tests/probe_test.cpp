/*
 * Runs the Claude and Codex usage probes against scripted partners. The Claude probe starts a fake
 * executable whose behaviour is chosen by an environment variable, and the Codex probe is handed a
 * starter function that returns an in-memory app server answering by method name. Either probe
 * returns a variant: a reading, or a failure with a kind and a message for the user, and the
 * messages are compared word for word. The last test skips the process and feeds a usage answer
 * straight to the parser.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <map>

#include "j8/daemon/usage/tests/stand_in.hpp"
#include "j8/daemon/usage/probe.hpp"

namespace {

using namespace j8::daemon::usage;
namespace bj = boost::json;
using namespace std::chrono_literals;


// The scenario is passed as one more variable of the child, so it takes the same path as the
// variables an account sets. No version is given, which keeps the version gate out of these runs.
// The default limit just bounds a run; a test that waits for the timeout passes a short one.
std::variant<ClaudeUsageReading, ProbeFailure> run_fake(const std::string& scenario,
                                                        std::chrono::nanoseconds limit = 10s,
                                                        j8::agentkit::EnvPairs pairs = {},
                                                        std::vector<std::string> remove = {}) {
  pairs.insert(pairs.begin(), {"FAKE_CLAUDE_SCENARIO", scenario});
  return probe_claude_usage(test::fake_claude(), std::nullopt, pairs, remove, "/usr/bin:/bin", limit);
}

TEST(ClaudeProbe, FailuresOfTheExchange) {
  struct Case {
    const char* scenario;
    LimitCheckState kind;
    std::string message;
  };
  // The kind matters as much as the text: a child that does not know the request is unsupported, a
  // missing login is signed_out, and the rest are probe_failed. In the long case the quoted detail
  // is 120 characters, 14 for "Rate limited: " and 106 for the y's.
  const Case cases[] = {
      {"exit", LimitCheckState::probe_failed, "Claude Code exited before it reported its usage."},
      {"error_unknown", LimitCheckState::unsupported,
       "This Claude Code does not support the usage report yet. Limits will show once a run of this account reports "
       "them."},
      {"error_login", LimitCheckState::signed_out,
       "Claude Code is not signed in with this account. Run `claude` in a terminal once to sign in."},
      {"error_long", LimitCheckState::probe_failed,
       "Claude Code could not read its usage (Rate limited: " + std::string(106, 'y') + ")."},
  };
  for (const auto& c : cases) {
    auto r = run_fake(c.scenario);
    // Has to be fatal, because std::get on the wrong alternative throws.
    ASSERT_TRUE(std::holds_alternative<ProbeFailure>(r)) << c.scenario;
    EXPECT_EQ(std::get<ProbeFailure>(r).kind, c.kind) << c.scenario;
    EXPECT_EQ(std::get<ProbeFailure>(r).message, c.message) << c.scenario;
  }
}

TEST(ClaudeProbe, ASilentAgentTimesOutInWholeSeconds) {
  auto r = run_fake("silent", 500ms);
  ASSERT_TRUE(std::holds_alternative<ProbeFailure>(r));
  // The limit of 500 ms is rounded up to whole seconds; cutting it down would have the message say
  // 0 s.
  EXPECT_EQ(std::get<ProbeFailure>(r).message, "Claude Code did not report its usage within 1 s.");
}

TEST(ClaudeProbe, VersionGateStartsNothingForOldVersions) {
  struct Case {
    const char* version;
    bool gated;
  };
  // 2.1.273 is the first version let through, so 2.1.272 is the last one held back. A version that
  // cannot be read as a number is not held back either.
  const Case cases[] = {{"2.1.272 (Claude Code)", true}, {"2.1.273", false}, {"2.2.0", false}, {"unknown", false}};
  for (const auto& c : cases) {
    // The path does not exist, so a probe that gets as far as starting the program fails with the
    // start error. The gated case reports the version instead, which shows that no start was
    // tried.
    auto r = probe_claude_usage("/nonexistent/claude", std::string(c.version), {}, {}, std::nullopt, 1s);
    ASSERT_TRUE(std::holds_alternative<ProbeFailure>(r)) << c.version;
    const auto& f = std::get<ProbeFailure>(r);
    if (c.gated) {
      EXPECT_EQ(f.kind, LimitCheckState::unsupported);
      // The version is quoted as it was passed in, with its trailing "(Claude Code)".
      EXPECT_EQ(f.message,
                "Claude Code 2.1.272 (Claude Code) is older than 2.1.273, which is the first version that can report "
                "its usage without a prompt. Update it to see limits here.");
    } else {
      EXPECT_EQ(f.message, "Claude Code could not be started (entity not found).") << c.version;
    }
  }
}

TEST(ClaudeProbe, ReadingsWithTheirIdentity) {
  struct Case {
    const char* scenario;
    bool signed_in;
    bool has_email;
    std::size_t windows;
    std::optional<std::string> plan;
  };
  // Identity and limits are independent halves of a reading. usage_first_late has windows and a
  // plan but no identity, no_response has the identity and the plan but no windows, and both are
  // still readings, not failures. An API key counts as signed in without an email or any windows.
  const Case cases[] = {
      {"ok", true, true, 2, "max"},
      // Thousands of lines before the answer pass through the bounded queue.
      {"flood", true, true, 2, "max"},
      {"usage_first", true, true, 2, "max"},
      {"usage_first_late", false, false, 2, "max"},
      // A signed-out Claude Code names "none" as its token source.
      {"signed_out", false, false, 0, std::nullopt},
      {"api_key", true, false, 0, std::nullopt},
      {"no_response", true, true, 0, "max"},
  };
  for (const auto& c : cases) {
    auto r = run_fake(c.scenario);
    // The std::get in the message is evaluated just when the assertion fails, and then the variant
    // does hold a ProbeFailure.
    ASSERT_TRUE(std::holds_alternative<ClaudeUsageReading>(r))
        << c.scenario << ": " << std::get<ProbeFailure>(r).message;
    const auto& reading = std::get<ClaudeUsageReading>(r);
    EXPECT_EQ(reading.signed_in, c.signed_in) << c.scenario;
    EXPECT_EQ(reading.email.has_value(), c.has_email) << c.scenario;
    if (c.has_email) {
      // The address keeps the case in which it was reported.
      EXPECT_EQ(*reading.email, "Person@Example.com");
      EXPECT_EQ(reading.organization, "Acme");
    }
    EXPECT_EQ(reading.limits.windows.size(), c.windows) << c.scenario;
    EXPECT_EQ(reading.limits.plan_raw, c.plan) << c.scenario;
  }
  auto ok = std::get<ClaudeUsageReading>(run_fake("ok"));
  EXPECT_EQ(ok.limits.windows[0].id, "five_hour");
  EXPECT_DOUBLE_EQ(ok.limits.windows[0].used_pct, 42.5);
  EXPECT_TRUE(ok.limits.windows[0].resets_at_ms.has_value());
}

TEST(ClaudeProbe, TheChildEnvironment) {
  ::setenv("X_CLEARED", "inherited", 1);
  ::setenv("X_BOTH", "inherited", 1);
  ::setenv("DISPLAY", ":9", 1);
  // X_BOTH is in the list to remove and also among the account's pairs. It must come out as
  // "kept", so the removal has to come before the pairs are applied; the other way round would
  // unset it. The scenario hands back four values through the plan field, with "-" for a variable
  // the child does not have.
  auto r = run_fake("env", 10s, {{"X_SET", "a"}, {"X_BOTH", "kept"}}, {"X_CLEARED", "X_BOTH"});
  ASSERT_TRUE(std::holds_alternative<ClaudeUsageReading>(r));
  // A removed name is unset (not empty); one the account also sets keeps its value.
  EXPECT_EQ(std::get<ClaudeUsageReading>(r).limits.plan_raw, "a|-|kept|-");
}

// An app server played from a script of answers by method.
class ScriptedServer : public AppServerClient {
 public:
  // Holds either the answer or the error to give for a method. The same method gets the same
  // answer however often it is asked.
  std::map<std::string, std::variant<bj::value, AppServerError>> answers;
  // These point to locals of the test, because the probe takes ownership of the server and may
  // have destroyed it by the time the test looks. Both must be set before the server is handed
  // over, since they are used without a null check.
  std::vector<std::string>* calls = nullptr;
  bool* killed = nullptr;
  std::variant<bj::value, AppServerError> request(std::string_view method, const bj::value&,
                                                  std::chrono::nanoseconds) override {
    // Recorded before the lookup, so a method without a scripted answer counts as a call too.
    calls->emplace_back(method);
    auto it = answers.find(std::string(method));
    // -32601 is the JSON-RPC code for a method that does not exist, so leaving out an answer plays
    // a server that lacks the method.
    if (it == answers.end()) return AppServerError{AppServerError::Kind::rpc, -32601};
    return it->second;
  }
  // Notifications succeed and are not recorded, so the call counts below cover requests alone.
  std::optional<AppServerError> notify(std::string_view, const bj::value&) override { return std::nullopt; }
  void kill_child_tree() override { *killed = true; }
};

TEST(CodexProbe, AnswersAndFailures) {
  // planType is null here, so the plan of the reading has to come from the account answer.
  const bj::value limits = bj::parse(
      R"({"rateLimits":{"limitId":"codex","primary":{"usedPercent":20,"windowDurationMins":300},"planType":null,
          "credits":{"hasCredits":true,"balance":"5"}}})");
  using Answers = std::map<std::string, std::variant<bj::value, AppServerError>>;
  struct Case {
    const char* name;
    Answers answers;
    std::optional<CodexAccountKind> kind;  // none: a failure
    std::string message;
    // Number of requests made, which shows where the exchange stopped.
    std::size_t calls;
  };
  const bj::value chatgpt = bj::parse(R"({"account":{"type":"chatgpt","email":" a@b.c ","planType":"plus"}})");
  // Without a ChatGPT account the probe stops after account/read, at 2 requests. With one it goes
  // on to the rate limits and then the usage, at 4. That last request has no scripted answer and
  // fails, which leaves the usage empty but keeps the reading, whereas refused rate limits fail
  // the whole probe at 3. An account type that is not a string counts as other.
  const Case cases[] = {
      {"signed out", {{"initialize", bj::object{}}, {"account/read", bj::parse(R"({"account":null})")}},
       CodexAccountKind::none, "", 2},
      {"api key", {{"initialize", bj::object{}}, {"account/read", bj::parse(R"({"account":{"type":"apiKey"}})")}},
       CodexAccountKind::api_key, "", 2},
      {"odd type", {{"initialize", bj::object{}}, {"account/read", bj::parse(R"({"account":{"type":7}})")}},
       CodexAccountKind::other, "", 2},
      {"plan, no usage answer", {{"initialize", bj::object{}}, {"account/read", chatgpt}, {"account/rateLimits/read", limits}},
       CodexAccountKind::chatgpt, "", 4},
      {"rpc error", {{"initialize", bj::object{}}, {"account/read", AppServerError{AppServerError::Kind::rpc, -32603}}},
       std::nullopt, "Codex could not read usage (JSON-RPC -32603).", 2},
      {"slow start", {{"initialize", AppServerError{AppServerError::Kind::timeout}}}, std::nullopt,
       "Codex did not answer the initialize request in time.", 1},
      {"limits refused",
       {{"initialize", bj::object{}}, {"account/read", chatgpt},
        {"account/rateLimits/read", AppServerError{AppServerError::Kind::rpc, -32600}}},
       std::nullopt, "Codex could not read usage (JSON-RPC -32600).", 3},
      {"gone", {{"initialize", bj::object{}}, {"account/read", AppServerError{AppServerError::Kind::ended}}}, std::nullopt,
       "Codex exited before it could report usage.", 2},
  };
  for (const auto& c : cases) {
    std::vector<std::string> calls;
    bool killed = false;
    AppServerStarter start = [&](const j8::agentkit::RunSpec& spec)
        -> std::variant<std::unique_ptr<AppServerClient>, AppServerError> {
      // A non-fatal check is needed inside this lambda: the fatal form returns without a value,
      // which does not compile in a function that returns one.
      EXPECT_EQ(spec.args, (std::vector<std::string>{"app-server", "-c", "analytics.enabled=false"}));
      auto s = std::make_unique<ScriptedServer>();
      s->answers = c.answers;
      s->calls = &calls;
      s->killed = &killed;
      return s;
    };
    auto r = probe_codex_usage(start, "codex", std::nullopt, {}, std::nullopt, 20s);
    // Holds for every case, failed ones included, so no early return may skip ending the child.
    EXPECT_TRUE(killed) << c.name;
    EXPECT_EQ(calls.size(), c.calls) << c.name;
    if (!c.kind) {
      ASSERT_TRUE(std::holds_alternative<ProbeFailure>(r)) << c.name;
      EXPECT_EQ(std::get<ProbeFailure>(r).message, c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<CodexUsageReading>(r)) << c.name << ": " << std::get<ProbeFailure>(r).message;
    const auto& reading = std::get<CodexUsageReading>(r);
    EXPECT_EQ(reading.account_kind, *c.kind) << c.name;
    if (*c.kind == CodexAccountKind::chatgpt) {
      // The scripted address has a space on either side, which the probe trims.
      EXPECT_EQ(reading.email, "a@b.c");
      ASSERT_TRUE(reading.limits);
      EXPECT_EQ(reading.limits->windows.size(), 1u);
      EXPECT_EQ(reading.limits->plan_raw, "plus");
      EXPECT_TRUE(reading.limits->credits && reading.limits->credits->has_credits);
      EXPECT_FALSE(reading.usage);
    }
  }
  // An empty starter has to end in a failure the caller can show, not in a call of the empty
  // function.
  auto r = probe_codex_usage({}, "codex", std::nullopt, {}, std::nullopt, 20s);
  EXPECT_EQ(std::get<ProbeFailure>(r).message, "Codex could not be started to read usage.");
}

TEST(CodexProbe, DailyBucketsKeepWholeCountsInOrder) {
  std::vector<std::string> calls;
  bool killed = false;
  AppServerStarter start = [&](const j8::agentkit::RunSpec&)
      -> std::variant<std::unique_ptr<AppServerClient>, AppServerError> {
    auto s = std::make_unique<ScriptedServer>();
    s->answers = {{"initialize", bj::object{}},
                  {"account/read", bj::parse(R"({"account":{"type":"chatgpt"}})")},
                  {"account/rateLimits/read", bj::parse(R"({"rateLimits":null})")},
                  {"account/usage/read", bj::parse(R"({"summary":{"lifetimeTokens":900},"dailyUsageBuckets":[
                      {"startDate":"2026-07-01","tokens":5},{"startDate":20260702,"tokens":6},
                      {"startDate":"2026-07-03","tokens":1.5},{"startDate":"2026-07-04","tokens":7}]})")}};
    s->calls = &calls;
    s->killed = &killed;
    return s;
  };
  auto r = std::get<CodexUsageReading>(probe_codex_usage(start, "codex", "/h/.codex", {}, std::nullopt, 20s));
  ASSERT_TRUE(r.usage);
  EXPECT_EQ(r.usage->lifetime_tokens, 900);
  // Of the four buckets, the one with a numeric startDate and the one with 1.5 tokens are dropped.
  // The others stay in their order, so index 1 is the entry of 4 July with 7 tokens.
  ASSERT_EQ(r.usage->daily.size(), 2u);
  EXPECT_EQ(r.usage->daily[0].first, "2026-07-01");
  EXPECT_EQ(r.usage->daily[1].second, 7);
}

TEST(ClaudeUsageAnswer, WindowsFromTheThreeForms) {
  // One answer may state limits as named members, as a model_scoped list and as a limits list, and
  // the same window may turn up in more than one. "Claude Design" is listed twice and gives one
  // window. The weekly_scoped entry for SONNET is the window seven_day_sonnet again, so it adds
  // none. The kinds session and weekly become five_hour and seven_day.
  auto r = read_claude_usage(bj::parse(R"({"subscription_type":"pro","rate_limits":{
      "seven_day_sonnet":{"utilization":30},
      "model_scoped":[{"display_name":"Claude Design","utilization":5},{"display_name":"Claude Design","utilization":6}],
      "limits":[{"kind":"weekly_scoped","percent":99,"scope":{"model":{"display_name":"SONNET"}}},
                {"kind":"session","percent":99.9,"severity":"critical"},
                {"kind":"weekly","percent":100,"severity":"critical"}]}})"));
  EXPECT_TRUE(r.available);
  EXPECT_EQ(r.plan_raw, "pro");
  EXPECT_EQ(r.scoped_model, "Claude Design");
  std::vector<std::string> ids;
  for (const auto& w : r.windows) ids.push_back(w.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"seven_day_sonnet", "model:claude_design", "five_hour", "seven_day"}));
  // The named member's 30 stands; the 99 from the limits list does not replace it.
  EXPECT_DOUBLE_EQ(r.windows[0].used_pct, 30);
  // Severity is critical in both entries, so the percentage decides: 99.9 is still a warning, 100
  // is limited.
  EXPECT_EQ(r.windows[2].status, WindowStatus::warning);
  EXPECT_EQ(r.windows[3].status, WindowStatus::limited);
  auto off = read_claude_usage(bj::parse(R"({"subscription_type":"max","rate_limits_available":false})"));
  EXPECT_FALSE(off.available);
  // The plan is read even when the answer says that limits are not available.
  EXPECT_EQ(off.plan_raw, "max");
  EXPECT_TRUE(off.windows.empty());
}

}  // namespace

// The relay of agents' output lines: what each line adds to the log and
// what the run learns from it.
#include <gtest/gtest.h>

#include "j8/daemon/agents/run_output.hpp"
#include "j8/daemon/agents/account_usage.hpp"

#include "base/json/record.hpp"

namespace j8::daemon::agents {
namespace {

struct Case {
  const char* name;
  bool codex;
  std::string line;
  std::vector<std::string> shown;
};

TEST(RunOutput, LinesOfBothDialects) {
  const Case cases[] = {
      {"blank", false, " \t ", {}},
      {"plain text loses its trailing blanks", false, "hello  ", {"[output] hello"}},
      {"plain text is cut", true, std::string(3000, 'a'), {"[output] " + std::string(2000, 'a') + "..."}},
      {"a number is no event", false, "42", {}},
      {"an array is no event", true, "[1,2]", {}},
      {"true is no event", false, "true  ", {}},
      {"text that starts like JSON", false, "the build passed", {"[output] the build passed"}},
      {"an object cut short", true, R"({"type":"thread.started")", {R"([output] {"type":"thread.started")"}},
      {"a number with text", false, "42 files", {"[output] 42 files"}},
      {"a blank before an object", true, R"( {"type":"thread.started","thread_id":"t-1"})", {"[session] started"}},
      {"non-ASCII blanks at the end go", false, "done\u3000\u00a0", {"[output] done"}},
      {"codex thread", true, R"({"type":"thread.started","thread_id":"t-1"})", {"[session] started"}},
      {"codex thread without id", true, R"({"type":"thread.started"})", {}},
      {"codex error without message", true, R"({"type":"error"})", {"[error] the run failed"}},
      {"codex failed turn with JSON text", true,
       R"({"type":"turn.failed","error":{"message":"{\"error\":{\"message\":\"quota gone\"}}"}})",
       {"[error] quota gone"}},
      {"codex item started", true, R"({"type":"item.started","item":{"type":"command_execution"}})", {}},
      {"codex command takes its first line", true,
       R"({"type":"item.completed","item":{"type":"command_execution","command":"ls -l\nrm x"}})",
       {"[tool] command_execution: ls -l"}},
      {"codex numeric command stops the search", true,
       R"({"type":"item.completed","item":{"type":"k","command":5,"query":"q"}})", {"[tool] k"}},
      {"codex warning", true, R"({"type":"item.completed","item":{"type":"error","message":"careful"}})",
       {"[warning] careful"}},
      {"claude init without model", false, R"({"type":"system","subtype":"init"})", {"[session] started (model ?)"}},
      {"claude tool skips a numeric command", false,
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Edit","input":{"command":1,"file_path":"/a"}}]}})",
       {"[tool] Edit: /a"}},
      {"claude long command", false,
       R"({"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":")" +
           std::string(200, 'c') + R"("}}]}})",
       {"[tool] Bash: " + std::string(120, 'c') + "..."}},
      {"claude text", false, R"({"type":"assistant","message":{"content":[{"type":"text","text":"a\n\n  b\r\n"}]}})",
       {"[assistant] a", "[assistant]   b"}},
      {"claude failed tool", false,
       R"({"type":"user","message":{"content":[{"type":"tool_result","is_error":true}]}})",
       {"[tool] a tool call returned an error"}},
      {"claude error result without text", false, R"({"type":"result","subtype":"error_max_turns","result":""})",
       {"[error] "}},
      {"claude four-byte subtype is no error", false, R"({"type":"result","subtype":"erro","result":"ok"})",
       {"[done] ok"}},
  };
  for (const auto& c : cases) {
    RunOutcome o;
    EXPECT_EQ(relay_run_line(c.codex, c.line, o), c.shown) << c.name;
  }
}

TEST(RunOutput, WhatTheRunLearns) {
  RunOutcome o;
  relay_run_line(false, R"({"type":"system","subtype":"init","session_id":"s-1","model":"m"})", o);
  relay_run_line(false, R"({"type":"assistant","session_id":"","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}})", o);
  relay_run_line(false, R"({"type":"rate_limit_event","rate_limit_info":{"a":1}})", o);
  relay_run_line(false, R"({"type":"rate_limit_event","rate_limit_info":{"a":2}})", o);
  relay_run_line(false, R"({"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.5,"result":"fine"})", o);
  EXPECT_EQ(o.session_id, "s-1");  // an empty id does not replace it
  EXPECT_EQ(o.last_action, "Bash: ls");
  EXPECT_EQ(o.actions, 1u);
  EXPECT_EQ(o.cost_usd, 0.5);
  EXPECT_EQ(o.final_text, "fine");
  EXPECT_TRUE(o.finished);
  EXPECT_FALSE(o.is_error);
  EXPECT_EQ(o.rate_limit_info->at("a"), 2);

  RunOutcome failed;
  relay_run_line(false, R"({"type":"result","subtype":"error_during_execution","result":""})", failed);
  EXPECT_EQ(failed.error, "the run ended with an error");
  EXPECT_TRUE(failed.is_error);

  RunOutcome codex;
  std::string fifty;
  for (int i = 0; i < 50; ++i) fifty += "line " + std::to_string(i) + "\\n";
  auto shown = relay_run_line(true, R"({"type":"item.completed","item":{"type":"agent_message","text":")" + fifty + R"("}})", codex);
  EXPECT_EQ(shown.size(), 40u);
  EXPECT_EQ(shown.front(), "[assistant] line 0");
  EXPECT_NE(codex.final_text->find("line 49"), std::string::npos);
}

// Codex's windows go to the slot their length names, whichever member
// carries them; an incomplete or other-length window is left out.
TEST(RunOutput, CodexPlanWindows) {
  auto window = [](int minutes, std::string resets = "1700000000") {
    return "{\"used_percent\":12.5,\"window_minutes\":" + std::to_string(minutes) + ",\"resets_at\":" + resets + "}";
  };
  auto slots = [](const UsageSummary& s) {
    auto one = [](const std::optional<UsageWindow>& w) {
      return w ? std::to_string(w->used_pct).substr(0, 4) + "@" + std::to_string(w->resets_at) : std::string("-");
    };
    return one(s.five_hour) + " " + one(s.seven_day);
  };
  const struct {
    std::string limits, want;
  } cases[] = {
      {"{\"primary\":" + window(300) + ",\"secondary\":" + window(10080, "1700000001") + "}",
       "12.5@1700000000 12.5@1700000001"},
      {"{\"primary\":" + window(10080) + ",\"secondary\":" + window(300, "1700000001") + "}",
       "12.5@1700000001 12.5@1700000000"},
      {"{\"primary\":" + window(10080) + ",\"secondary\":" + window(10080, "1700000001") + "}",
       "- 12.5@1700000001"},
      {"{\"primary\":" + window(60) + "}", "- -"},
      {"{\"primary\":" + window(300, "1700000000.5") + "}", "- -"},
      {"{\"secondary\":" + window(300) + "}", "12.5@1700000000 -"},
      {"{\"primary\":{\"window_minutes\":300,\"resets_at\":1}}", "- -"},
      {"[1]", "- -"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slots(read_codex_limit_windows(json::parse_value(c.limits))), c.want) << c.limits;
  }
}

}  // namespace
}  // namespace j8::daemon::agents

namespace j8::daemon::agents {
namespace {

TEST(RunOutput, ClaudePlanWindows) {
  auto v = json::parse_value(
      R"({"unifiedWindows":{"five_hour":{"utilization":0.25,"resetsAt":1700000000},"seven_day":{"utilization":1,"resetsAt":1.5}}})");
  PlanWindows w = claude_plan_windows(v);
  EXPECT_EQ(w.five_hour, (WindowUse{25.0, 1700000000}));
  EXPECT_FALSE(w.seven_day);  // a float reset time does not count
  EXPECT_FALSE(claude_plan_windows(json::parse_value("[1]")).five_hour);
}

}  // namespace
}  // namespace j8::daemon::agents

// What an agent program's standard output says, one line at a time: Claude
// Code's stream JSON or Codex's JSON events turned into short log lines, and
// what the run learns from them (session, actions, cost, errors, rate
// limits). Pure: no input or output, never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "j8/daemon/agents/run_log.hpp"

namespace j8::daemon::agents {

// One launch's view of the agent's output; starts empty.
struct RunOutcome {
  std::optional<double> cost_usd;
  std::optional<std::string> session_id;
  std::optional<std::string> last_action;
  std::optional<std::string> final_text;
  std::optional<std::string> error;  // at most 500 bytes and "..."
  std::optional<boost::json::value> rate_limit_info;
  std::uint32_t actions = 0;
  bool is_error = false;
  bool finished = false;
};

// The log lines of one output line (without its line feed, valid UTF-8),
// in order; updates `outcome`.
std::vector<std::string> relay_run_line(bool codex, std::string_view line, RunOutcome& outcome);
// The same, appended to `out`.
void relay_run_line(bool codex, std::string_view line, RunOutcome& outcome, LogLines& out);

// The "[assistant] " lines of an answer text: its non-blank lines, at most
// 40, each cut to 2,000 bytes.
std::vector<std::string> assistant_lines(std::string_view text);

// A plan window as the agent reported it: the share used in percent and the
// reset time, not converted.
struct WindowUse {
  double used_percent = 0;
  std::int64_t resets_at = 0;
  bool operator==(const WindowUse&) const = default;
};
struct PlanWindows {
  std::optional<WindowUse> five_hour;
  std::optional<WindowUse> seven_day;
};
// Claude Code's `rate_limit_info`: `unifiedWindows`.`five_hour` and
// `seven_day`, each a fraction `utilization` and an integer `resetsAt`.
PlanWindows claude_plan_windows(const boost::json::value& report);

}  // namespace j8::daemon::agents

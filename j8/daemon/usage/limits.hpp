// Rate-limit windows as the agents report them (Claude Code's rate-limit
// events, Codex's snapshots), merged into what is remembered of an account,
// shown with their pace against an even spread, and the alerts a reading
// raises. Pure functions: the tracker calls them under its account lock.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "j8/daemon/usage/forms.hpp"

namespace j8::daemon::usage {

using Samples = std::deque<std::pair<std::int64_t, double>>;

std::optional<Window> window_for_key(std::string_view key, double used_pct, std::optional<std::int64_t> resets_at_ms);
std::optional<Window> model_window(std::string_view display_name, double used_pct,
                                   std::optional<std::int64_t> resets_at_ms);
std::string window_slug(std::string_view name);

// The `rate_limit_info` object of one Claude Code event.
std::vector<Window> read_claude_rate_limit_event(const boost::json::value& info,
                                                 const std::optional<std::string>& scoped_model);

// Claude Code's answer to its usage control request.
struct ClaudeLimitReading {
  std::vector<Window> windows;
  std::optional<std::string> plan_raw;
  std::optional<std::string> scoped_model;
  bool available = true;
};
ClaudeLimitReading read_claude_usage(const boost::json::value& answer);

struct CodexLimitSnapshot {
  std::vector<Window> windows;
  std::optional<std::string> plan_raw;
  std::optional<Credits> credits;
  bool limit_reached = false;
};
CodexLimitSnapshot read_codex_snapshot(const boost::json::value& snapshot);
// The answer of the Codex app server's account/rateLimits/read.
CodexLimitSnapshot read_codex_rate_limits_answer(const boost::json::value& answer);

// Merges fresh windows into `remembered`; true when any entry changed.
bool merge_windows(std::map<std::string, Window>& remembered, const std::vector<Window>& fresh);

enum class PaceVerdict { ahead, on_pace, under };
struct Pace {
  double expected_pct = 0, delta_pts = 0;
  PaceVerdict verdict = PaceVerdict::on_pace;
};
// A window as the usage replies show it.
boost::json::value window_view(const Window& w, std::int64_t now_ms, const Samples& samples);
// When the window runs empty at its recent pace, if it does so before it resets.
std::optional<std::int64_t> project_exhaustion(const Samples& samples, std::optional<std::int64_t> resets_at_ms,
                                               std::int64_t now_ms);

struct AlertInput {
  std::string account_id;
  std::string account_name;
  Window window;
  Samples samples;
  std::optional<Memory> previous;
  std::int64_t now_ms = 0;
  bool pace_alerts = true;
  std::uint8_t threshold_pct = 80;
};
std::vector<UsageAlert> window_alerts(const AlertInput& in);
std::optional<UsageAlert> window_reset_alert(const AlertInput& in);

// "%Y-%m-%dT%H:%M:%SZ", or 1970's start outside the calendar's range.
std::string format_rfc3339_ms(std::int64_t ms);
double round1(double v);

enum class PlanClass { personal, team, business, enterprise, edu, api, unknown };
PlanClass plan_class(bool codex, std::string_view plan);
std::string plan_label(bool codex, std::string_view plan);

}  // namespace j8::daemon::usage

// An account's rate-limit windows as the agent itself last reported them:
// Claude Code's reports kept by the account store, Codex's newest session
// file. Blocking file reads; every failure quietly gives no summary.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "base/json/record.hpp"
#include "j8/daemon/agents/accounts.hpp"
#include "j8/daemon/agents/run_accounts.hpp"

namespace j8::daemon::agents {

struct UsageWindow {
  double used_pct = 0;
  std::int64_t resets_at = 0;  // seconds since the epoch
};

struct UsageSummary {
  std::optional<UsageWindow> five_hour;
  std::optional<UsageWindow> seven_day;
  std::string observed_at;  // empty when unknown
  bool empty() const { return !five_hour && !seven_day; }
};

struct CodexRateLimits {
  boost::json::value rate_limits;
  std::string timestamp;
};

// The usage route's query; `refresh` asks the usage tracker to check the
// account again first.
struct UsageQuery {
  std::optional<std::string> refresh;
};

inline constexpr std::uint64_t kCodexTailBytes = 524'288;

// The account's config_dir, else $CODEX_HOME, else ~/.codex.
std::optional<std::filesystem::path> codex_home_for_account(const AgentAccounts& store, std::string_view id);
// sessions/<year>/<month>/<day>/rollout-* with the greatest names.
std::optional<std::filesystem::path> newest_codex_session_file(const std::filesystem::path& codex_home);
// The last line of the file's last 512 KiB that carries rate limits.
std::optional<CodexRateLimits> read_codex_rate_limits(const std::filesystem::path& file);
// The five-hour (300 minutes) and seven-day (10080 minutes) windows of
// Codex's `rate_limits`.
UsageSummary read_codex_limit_windows(const boost::json::value& rate_limits);
// The Codex summary of an account, or none.
std::optional<UsageSummary> account_usage_summary(const AgentAccounts& store, std::string_view id);
// The account's newest Codex session file's rate limits, for the usage sink.
std::optional<CodexLimitsRecord> codex_limits_record(const AgentAccounts& store, std::string_view id);
// What the store keeps from Claude Code's reports, or none.
std::optional<UsageSummary> claude_usage(const AgentAccounts& store, std::string_view id);

// {"used_pct": <one decimal>, "resets_at": <RFC 3339>}
boost::json::value usage_window_json(const UsageWindow& w);

// The usage answer of GET /v1/accounts/{id}/usage (blocking): what the
// agent itself last reported, joined with the usage tracker's record of the
// account (its limits entry, when it has one): not_found, or unsupported
// while neither holds a window.
boost::json::value account_usage_answer(const AgentAccounts& store, std::string_view id,
                                        const std::optional<boost::json::value>& record = std::nullopt);

}  // namespace j8::daemon::agents

template <>
struct j8::json::Record<j8::daemon::agents::UsageQuery> {
  static constexpr std::string_view name = "UsageQuery";
  static constexpr auto members = std::make_tuple(field("refresh", &j8::daemon::agents::UsageQuery::refresh));
};

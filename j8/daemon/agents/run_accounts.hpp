// What headless runs need of the agent-account store, as hooks, so that the
// run code does not reach into the store's own locks and files. The daemon
// wires them to its store; tests give fakes.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "base/records/request_records.hpp"
#include "j8/daemon/agents/accounts.hpp"

namespace j8::daemon::agents {

// A Codex session file's latest rate limits, for the usage sink.
struct CodexLimitsRecord {
  boost::json::value rate_limits;
  std::int64_t observed_ms = 0;  // Unix milliseconds; 0 when unreadable
};

// The members of an account that runs read.
struct RunAccount {
  std::string id;
  std::string tool;  // claude, codex, gemini or any
  bool api_key = false;
};

struct RunAccounts {
  std::function<std::optional<RunAccount>(const std::string& id)> get;
  // The named account or the tool's default; throws the store's ApiError.
  std::function<RunAccount(records::JobTool tool, const std::optional<std::string>& id)> resolve;
  // Throws the store's ApiError (none or several match).
  std::function<RunAccount(records::JobTool tool, const std::string& org)> find_by_org;
  // Blocking (reads the OS keystore); throws the store's ApiError.
  std::function<AgentEnv(const std::string& id)> env_for;
  std::function<std::string()> machine_name;
  // A launch's rate-limit report (Claude's `rate_limit_info`, none for
  // Codex, whose usage the store reads from its own files).
  std::function<void(const std::string& id, records::JobTool tool, const std::optional<boost::json::value>& report)>
      note_usage;
  // The `rate_limits` record of the account's newest Codex session file and
  // its time (blocking file reads); none when there is none.
  std::function<std::optional<CodexLimitsRecord>(const std::string& id)> codex_rate_limits;
};

}  // namespace j8::daemon::agents

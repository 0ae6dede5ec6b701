// One headless agent run as the agent manager keeps it, one file per run in
// the `agents` folder. Records written before the last five members existed
// still read. The reader checks no id, time or live status: the agent
// manager decides what to keep and what to mark failed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/records/agent_provider.hpp"
#include "base/records/request_records.hpp"

namespace j8::device_records {

using records::JobStatus;
using records::JobTool;
using records::PermissionMode;
using JobPlacement = records::Placement;

struct JobRecord {
  std::string id;
  JobTool tool = JobTool::claude;
  std::string account;
  std::string prompt;
  std::string cwd;
  PermissionMode permission_mode = PermissionMode::default_;
  JobStatus status = JobStatus::starting;
  std::string started_at;
  std::optional<std::string> ended_at;
  std::optional<std::string> last_action;
  std::optional<std::string> session_id;
  std::optional<double> cost_usd;
  std::uint32_t actions = 0;
  std::uint32_t turns = 0;
  std::optional<std::string> error;
  std::optional<std::int32_t> exit_code;
  JobPlacement placement = JobPlacement::target;
  std::optional<std::string> target_device;
  std::optional<std::string> org;
  std::vector<std::string> fallback_accounts;
  std::vector<std::string> fallbacks_used;
  bool operator==(const JobRecord&) const = default;
};

// The whole file text; throws json::ReadError.
JobRecord read_job_record(std::string_view text);
// Indented; `fallback_accounts` left out when empty.
std::string job_record_json(const JobRecord& r);

}  // namespace j8::device_records

// The array form needs the first 16 values; the last five may be missing.
template <>
struct j8::json::Record<j8::device_records::JobRecord> {
  using T = j8::device_records::JobRecord;
  static constexpr std::string_view name = "JobRecord";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("tool", &T::tool), field("account", &T::account), field("prompt", &T::prompt),
      field("cwd", &T::cwd), field("permission_mode", &T::permission_mode), field("status", &T::status),
      field("started_at", &T::started_at), field("ended_at", &T::ended_at), field("last_action", &T::last_action),
      field("session_id", &T::session_id), field("cost_usd", &T::cost_usd), field("actions", &T::actions),
      field("turns", &T::turns), field("error", &T::error), field("exit_code", &T::exit_code),
      field("placement", &T::placement, defaulted), field("target_device", &T::target_device, defaulted),
      field("org", &T::org, defaulted), field("fallback_accounts", &T::fallback_accounts, defaulted, skip_empty),
      field("fallbacks_used", &T::fallbacks_used, defaulted));
};

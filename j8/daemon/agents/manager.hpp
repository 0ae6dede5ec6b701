// The daemon's register of headless agent runs: one AgentRun per run id,
// each with its job record (stored as agents/<id>.json), its log and the
// signals that stop it. Shared by the route handlers and the run tasks.
//
// Locks: the runs lock may be held while a record lock is taken, never the
// other way round; the log has its own lock; none is held across a wait.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/device_records/job_record.hpp"
#include "j8/daemon/agents/run_accounts.hpp"
#include "j8/daemon/agents/run_log.hpp"
#include "j8/daemon/agents/run_output.hpp"

namespace j8::async {
class Waker;
}

namespace j8::daemon::agents {

using device_records::JobRecord;
using records::JobStatus;
using records::JobTool;
using records::PermissionMode;
using records::Placement;

inline constexpr std::size_t kMaxRunning = 4;
inline constexpr std::size_t kKeptRuns = 200;
inline constexpr std::chrono::seconds kRunTimeLimit{14'400};
inline constexpr std::string_view kRestartedError =
    "j8d restarted while this agent was running; its process did not survive";
inline constexpr std::string_view kDaemonStoppedError = "j8d stopped while this agent was running";
// The variable each run's agent carries, so that a group a crashed daemon
// left is known as the run's before it is ended.
inline constexpr std::string_view kRunMarkerName = "J8_RUN_ID";

bool is_active(JobStatus s);
std::string_view tool_name(JobTool t);
std::string_view status_name(JobStatus s);
// Now, RFC 3339 in UTC with milliseconds and "Z".
std::string now_text();
// 1 to 32 hexadecimal digits.
bool is_run_id(std::string_view id);

// What one launch starts.
struct AgentInvocation {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::string stdin_text;
  std::filesystem::path cwd;
};

class AgentRun {
 public:
  // `log_file`: opened for appending; none for a run loaded at start.
  AgentRun(JobRecord record, std::optional<std::filesystem::path> log_file);

  JobRecord record() const;
  // Runs fn(record&) under the record lock; returns a copy afterwards.
  JobRecord update(const std::function<void(JobRecord&)>& fn);
  AgentLog& log() { return log_; }
  const std::string& id() const { return id_; }

  std::atomic<pid_t> pid{0};
  std::atomic<bool> stop_requested{false};
  // Sets the stop flag, with the error the stopped run's record gets.
  void request_stop(std::optional<std::string> error);
  std::optional<std::string> stop_error() const;
  // Set once the run's last record is on the disk: a stop answers only
  // then, so that a crash right after it cannot undo what it answered.
  std::atomic<bool> end_saved{false};
  // Wakes the run's task (it then reads the stop flag).
  void wake();
  // The run task's own waker while it waits.
  void set_waker(std::shared_ptr<async::Waker> waker);

 private:
  const std::string id_;
  mutable std::mutex record_mutex_;
  JobRecord record_;
  AgentLog log_;
  std::mutex waker_mutex_;
  std::shared_ptr<async::Waker> waker_;
  mutable std::mutex stop_mutex_;
  std::optional<std::string> stop_error_;
};

// The usage tracker's intake of rate-limit reports. Claude's report is the
// JSON value the agent gave (observed_ms 0); Codex's is the `rate_limits`
// record of its newest session file with that line's time in Unix
// milliseconds (0 when unreadable). Called from a run's end, on any thread.
class UsageSink {
 public:
  virtual ~UsageSink() = default;
  virtual void on_rate_limits(const std::string& account, JobTool tool, const boost::json::value& report,
                              std::int64_t observed_ms) = 0;
};

struct ManagerConfig {
  std::filesystem::path data_dir;
  std::optional<std::filesystem::path> claude;
  std::optional<std::filesystem::path> codex;
  std::size_t max_running = kMaxRunning;
  RunAccounts accounts;
  // Whether the agents' own telemetry stays on (agent_cli_telemetry).
  std::function<bool()> keep_telemetry = [] { return false; };
  std::chrono::milliseconds run_limit = kRunTimeLimit;
  // The j8 program that hub runs start as their MCP server; empty: this
  // process's own file.
  std::filesystem::path self_program;
  boost::asio::any_io_executor executor;
};

struct RunDetail {
  JobRecord record;
  std::vector<std::string> log_tail;
};

class AgentManager : public std::enable_shared_from_this<AgentManager> {
 public:
  // Loads the job records of the agents folder; a run cut off by a restart
  // becomes failed. Never fails: unreadable files are skipped.
  static std::shared_ptr<AgentManager> create(ManagerConfig config);

  const ManagerConfig& config() const { return config_; }
  std::filesystem::path run_file(const std::string& id, std::string_view ext) const;
  std::optional<std::filesystem::path> program_for(JobTool tool) const;

  // Throws ApiError not_found "no agent <id>".
  std::shared_ptr<AgentRun> find(const std::string& id);
  RunDetail detail(const std::string& id);
  // Newest first.
  std::vector<JobRecord> list();
  std::size_t count_running();

  // Counts the active runs and inserts `run` under one hold of the runs
  // lock, so that concurrent starts never pass the limit; throws ApiError
  // busy. Then prunes.
  void register_run(const std::shared_ptr<AgentRun>& run);
  // A follow-up's claim of an ended run: under one hold of the runs lock
  // (and the run's record lock), refuses a live run (conflict) or a full
  // house (busy), else resets the record to starting. Returns the record.
  JobRecord claim_for_follow_up(const std::shared_ptr<AgentRun>& run);
  // Keeps at most 200 runs; active ones are never removed.
  void prune();

  // Starts agent_run_task on the runtime and returns at once.
  void spawn_run(std::shared_ptr<AgentRun> run, AgentInvocation invocation, AgentEnv env, std::string account,
                 std::vector<std::string> used);
  struct Finish {
    JobStatus status = JobStatus::failed;
    std::optional<std::int32_t> exit_code;
    std::optional<std::string> error;
    RunOutcome outcome;
    JobTool tool = JobTool::claude;
    std::string account;
  };
  void finish_run(const std::shared_ptr<AgentRun>& run, Finish finish);
  // Stores or replaces the usage sink (none: reports go nowhere).
  void set_usage_sink(std::shared_ptr<UsageSink> sink);
  // Every active run gets its stop flag and a wake-up; `error`, when
  // given, is what their records then say.
  void stop_all(std::optional<std::string> error = std::nullopt);
  // Requests the stop and waits at most about 8 s for the end; the record
  // as it then stands.
  boost::asio::awaitable<JobRecord> stop(std::string id);

  // The atomic write of <id>.json; a failure is logged.
  void save(const JobRecord& record) const;
  // The same write on the blocking pool, so that the caller (a run's
  // start) does not wait for the disk; a later save of the run writes
  // after it, and flush_records() writes what waits.
  void save_soon(const JobRecord& record) const;
  void flush_records() const;
  ~AgentManager();

 private:
  explicit AgentManager(ManagerConfig config);
  void load_records();

  const ManagerConfig config_;
  const std::filesystem::path agents_dir_;
  void hand_to_usage_sink(const Finish& f);

  // Job records waiting for the writer: the newest text of each run. The
  // writer takes them under write_mutex_, so that the last text taken is
  // the last written. Lock order: runs, write, files.
  void write_pending() const;
  void remove_run_files(const std::string& id) const;
  mutable std::mutex files_mutex_;
  mutable std::map<std::string, std::string> pending_;
  mutable bool writing_ = false;
  mutable std::mutex write_mutex_;

  std::mutex runs_mutex_;
  std::map<std::string, std::shared_ptr<AgentRun>> runs_;
  std::mutex sink_mutex_;
  std::shared_ptr<UsageSink> sink_;
};

}  // namespace j8::daemon::agents

// One launch of an agent program for a run: its command line, its
// environment and search path, the task that feeds it the prompt, reads its
// output into the log, waits for it (or stops it), decides the outcome and
// either finishes the run or launches it again under a fallback account.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/agents/manager.hpp"

namespace j8::daemon::agents {

// Arguments for the tool; the prompt goes to standard input.
AgentInvocation build_agent_invocation(JobTool tool, std::filesystem::path program, std::string prompt,
                                       PermissionMode mode, const std::optional<std::string>& resume,
                                       std::filesystem::path cwd);

// The profile's install folders, then the system's, in search order.
std::vector<std::filesystem::path> extra_bin_dirs(const std::optional<std::filesystem::path>& profile);
// extra_bin_dirs, then the daemon's PATH entries.
std::string agent_path_env();
// The user's profile folder ($HOME, else the password entry).
std::optional<std::filesystem::path> user_profile_dir();

// The file `variable` names when it is a regular file, else the first
// executable `program` on the daemon's PATH and the extra folders.
std::optional<std::filesystem::path> agent_program_path(const char* variable, std::string_view program);

// Whether a launch's failure text names an account problem (key, billing)
// rather than a passing one (rate limit, overload).
bool is_account_failure(std::string_view text);

// The failure text of a launch that gives no error of its own: the
// standard-error tail's last "Error:" line when it has one (a backtrace
// follows Codex's error), else its last line, cut to 500 bytes.
std::optional<std::string> stderr_failure_line(const std::vector<std::string>& tail);

boost::asio::awaitable<void> agent_run_task(std::shared_ptr<AgentManager> manager, std::shared_ptr<AgentRun> run,
                                            AgentInvocation invocation, AgentEnv env, std::string account,
                                            std::vector<std::string> used);

}  // namespace j8::daemon::agents

// Starting outside agent programs (their --version, status commands and
// long-lived servers) in one fixed, non-interactive environment: no browser,
// no prompt for credentials, no colour, no telemetry, a process group of
// their own that is ended as a whole. Blocking; asynchronous callers run it
// on the blocking pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/process/process.hpp"

namespace j8::agentkit {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What to run. `env` is applied after the fixed pairs and `path`, so it wins.
struct RunSpec {
  std::filesystem::path program;
  std::vector<std::string> args;
  EnvPairs env;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> path;  // the child's PATH; absent keeps ours
  std::chrono::nanoseconds timeout{0};
};

struct RunOutput {
  std::string out;
  std::string err;
  std::optional<std::uint32_t> exit_code;  // absent when the run timed out (or a signal ended it)
  std::chrono::nanoseconds elapsed{0};
  bool timed_out = false;
};

// Each output stream keeps at most this much; the rest is read and dropped
// so that a talkative child never blocks on a full pipe.
inline constexpr std::size_t kOutputCap = 256 * 1024;

// The fourteen pairs every agent child gets, in order.
EnvPairs agent_child_env();
// Removed from the inherited environment before the fixed pairs are set.
inline constexpr std::string_view kRemovedVariables[] = {"DISPLAY",     "WAYLAND_DISPLAY", "SSH_ASKPASS",
                                                         "GIT_ASKPASS", "SUDO_ASKPASS",
                                                         "CLAUDE_CODE_ENABLE_TELEMETRY"};

// Runs to the end or the time limit (then the whole group is killed and
// timed_out is set). Standard input is the null device. Throws
// j8::process::SpawnError when the program cannot be started.
RunOutput run_with_timeout(const RunSpec& spec);

// Starts a long-lived child with its standard input and output piped to the
// caller and its errors to the null device; `also_remove` names further
// variables to drop. The caller owns the child and ends it with
// kill_process_tree. Throws j8::process::SpawnError.
j8::process::Child spawn_agent_child(const RunSpec& spec, const std::vector<std::string>& also_remove = {});

// Ends the child and everything in its process group, then collects it.
void kill_process_tree(j8::process::Child& child);

// The Codex app server as a reading client starts it.
RunSpec codex_app_server_command(const std::filesystem::path& codex, std::chrono::nanoseconds timeout);

}  // namespace j8::agentkit

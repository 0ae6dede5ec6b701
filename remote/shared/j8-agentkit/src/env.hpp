// The discovery environment: the home folder, the variables agents move their
// homes with, the folders programs are searched in, and the platform kind,
// read once so that a discovery run is consistent and its readers can run on
// worker threads without touching the process environment. Built once, then
// only read (any number of threads).
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "remote/shared/j8-agentkit/src/safe_read.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

struct AgentEnv {
  std::filesystem::path home;
  std::vector<std::filesystem::path> search_folders;  // no two with one path key
  std::string creator;                                 // the daemon's device name, lower case
  std::map<std::string, std::string> vars;             // the captured variables, by name
  SafeReadSettings read;
  bool keep_identities = false;
  bool unix_folders = true;   // search the standard Unix program folders too
  bool keep_previews = true;
  PlatformKind platform = PlatformKind::linux_;

  // The captured value when set and not blank.
  std::optional<std::string> var(std::string_view name) const;
  std::string path_key(const std::filesystem::path& p) const { return normalize_path_key(p, folds_case(platform)); }
};

// The variables captured, in the order they are read. HOME is the Linux
// home; USERPROFILE and the rest are kept for the readers that ask.
inline constexpr std::string_view kSnapshotVariables[] = {
    "PATH",          "PATHEXT",        "SHELL",           "CLAUDE_CONFIG_DIR",   "CODEX_HOME",
    "GEMINI_CLI_HOME", "GROK_HOME",    "PI_CODING_AGENT_DIR", "COPILOT_HOME",    "XDG_CONFIG_HOME",
    "XDG_DATA_HOME", "APPDATA",        "LOCALAPPDATA",    "USERPROFILE",         "ProgramFiles",
    "TMPDIR",        "TEMP",           "MUSE_HOME",       "OPENCODE_CONFIG_DIR", "HOME"};

// From the process environment. `extra_folders` are searched before PATH
// (":"-separated, as PATH).
AgentEnv build_agent_env(std::string creator, std::optional<std::string> extra_folders = std::nullopt);
// The same from a given set of variables (tests, and callers that hold one).
AgentEnv build_agent_env_from(const std::map<std::string, std::string>& environment, std::string creator,
                              std::optional<std::string> extra_folders = std::nullopt);

std::filesystem::path user_config_folder(const AgentEnv& env);
std::filesystem::path user_config_path(const AgentEnv& env, std::string_view name);
std::filesystem::path user_data_folder(const AgentEnv& env);

// The folders agent installers put programs in, existing or not.
std::vector<std::filesystem::path> extra_program_dirs(const AgentEnv& env);

// Where a candidate login home came from.
struct HomeSource {
  enum class Kind { default_folder, env_variable, sibling_folder, shell_rc } kind = Kind::default_folder;
  std::string file;  // the start-up file, for shell_rc
  bool operator==(const HomeSource&) const = default;
};

// One login home of Claude Code or Codex.
struct LoginHome {
  std::string provider;  // "claude" or "codex"
  std::filesystem::path path;
  std::string display_path;  // links resolved
  std::string label;
  std::string variable;  // CLAUDE_CONFIG_DIR or CODEX_HOME
  HomeSource source;
  bool has_data = false;
};

// Appends the candidate unless it is not a folder or the provider already has
// it (by resolved path key).
void add_login_home(PlatformKind platform, std::string_view provider, const std::filesystem::path& candidate,
                    HomeSource source, std::vector<LoginHome>& homes);

}  // namespace j8::agentkit

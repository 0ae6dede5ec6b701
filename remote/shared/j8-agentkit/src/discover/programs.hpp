// Where each catalogue agent's programs are on this machine: every copy in the
// PATH and in the folders installers use, which installer put it there, its
// version, and which copy runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/shared/j8-agentkit/src/discover/catalogue.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"

namespace j8::agentkit {

enum class Installer { native, npm, homebrew, pnpm, bun, volta, yarn, mise, scoop, winget, cargo, system, unknown };
std::string_view installer_name(Installer i);

struct AgentInstall {
  std::string path;       // where it was found, home shown as "~"
  std::string real_path;  // links and launchers followed, home shown as "~"
  Installer installer = Installer::unknown;
  std::optional<std::string> package;
  std::optional<std::string> version;
  bool primary = false;
  bool shadowed = false;
  bool stale = false;
  std::optional<std::string> version_error;
};

struct FoundAgent {
  const AgentDescriptor* row;
  std::vector<AgentInstall> installs;  // never empty; the first is primary
};

// In catalogue order. A candidate counts when it is an executable regular
// file, reached through links or not; folders and dangling links do not.
std::vector<FoundAgent> find_agent_programs(const AgentEnv& env);
// The folders whose changes call for a new discovery, existing ones only.
std::vector<std::filesystem::path> agent_watch_dirs(const AgentEnv& env);

std::filesystem::path resolve_cmd_shim(const AgentEnv& env, const std::filesystem::path& found);
// The script an npm-style ".cmd" launcher starts, relative to its folder.
std::optional<std::string> cmd_shim_target(std::string_view text);

std::pair<Installer, std::optional<std::string>> classify_installer(const AgentEnv& env, std::string_view found,
                                                                    std::string_view real);
std::optional<std::string> npm_package_from_path(std::string_view path);

// PATH for the programs discovery starts: the captured PATH when not blank,
// else the search folders.
std::optional<std::string> search_path_value(const AgentEnv& env);
// Runs every install's --version at once and marks shadowed and stale copies.
void probe_installs(const AgentEnv& env, const AgentDescriptor& row, std::vector<AgentInstall>& installs);
// The version text, or the error text as second.
std::pair<std::optional<std::string>, std::optional<std::string>> probe_version(
    const std::filesystem::path& program, const AgentDescriptor& row, const std::optional<std::string>& path);
void mark_installs(std::vector<AgentInstall>& installs);
std::optional<std::string> update_command_for(const AgentDescriptor& row, const AgentInstall& install);

}  // namespace j8::agentkit

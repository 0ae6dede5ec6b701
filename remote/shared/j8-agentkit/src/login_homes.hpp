// The login homes of Claude Code and Codex: the default folders, the folder
// the agent's variable names, sibling folders such as ~/.claude-work, and
// folders that shell start-up files point the variables at. Never fails:
// what cannot be read gives fewer homes.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "remote/shared/j8-agentkit/src/env.hpp"

namespace j8::agentkit {

std::vector<LoginHome> discover_agent_homes(const AgentEnv& env);

// (CLAUDE_CONFIG_DIR or CODEX_HOME, value) pairs set in a shell start-up
// file, in order, each pair once.
std::vector<std::pair<std::string, std::string>> parse_shell_exports(std::string_view text);

// "default" for ~/.claude, "work" for ~/.claude-work, the name without its
// leading dots otherwise.
std::string home_label(std::string_view provider, const std::filesystem::path& home);

}  // namespace j8::agentkit

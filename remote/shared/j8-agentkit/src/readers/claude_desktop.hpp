// The Claude desktop app's own Claude Code sessions: one small JSON file per
// session under its "claude-code-sessions" folder. Joined to the threads of
// the default Claude login home: a session whose transcript was imported
// enriches that thread, the others become threads of their own.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "remote/shared/j8-agentkit/src/env.hpp"
#include "remote/shared/j8-agentkit/src/records/claude.hpp"
#include "remote/shared/j8-agentkit/src/records/imported_thread.hpp"

namespace j8::agentkit {

inline constexpr std::size_t kDesktopSessionsMax = 100000;
inline constexpr int kDesktopSessionsDepth = 4;  // the folder and three levels below

struct DesktopSessionFile {
  DesktopSession session;
  std::filesystem::path path;
};

// Does not look at the disk.
std::filesystem::path desktop_sessions_dir(const AgentEnv& env);
// Appends every "local_*.json" that reads, depth first in name order.
void list_desktop_sessions(const AgentEnv& env, const std::filesystem::path& folder, int depth,
                           std::vector<DesktopSessionFile>& out);
// Changes matching threads of `instance_key` in place; gives the new ones.
std::vector<ImportedThread> desktop_session_threads(const std::string& device,
                                                    const std::vector<DesktopSessionFile>& sessions,
                                                    std::vector<ImportedThread>& threads,
                                                    const std::string& instance_key);

}  // namespace j8::agentkit

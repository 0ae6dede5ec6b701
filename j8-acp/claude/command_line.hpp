// The argument list of Claude Code's program in a chat: stream JSON both
// ways, questions over standard input, the chat's mode, model and effort,
// the conversation to continue, which settings it reads, and J8's own tools.
// The prompt never stands on the command line.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/records/agent_session.hpp"
#include "j8-acp/chat/running_session.hpp"

namespace j8::acp::claude {

struct ClaudeStartSettings {
  std::optional<std::string> model;   // empty: no switch
  std::optional<std::string> effort;  // empty: no switch
  // On: the person's own settings on this machine. Off: none. Never the
  // repository's, whose hooks would run commands at the chat's start.
  bool use_device_settings = true;
};

// "default", "plan" or "acceptEdits".
std::string_view claude_mode_name(records::SessionMode mode);

std::vector<std::string> claude_args(const ClaudeStartSettings& settings, records::SessionMode mode,
                                     const std::optional<std::string>& resume_id, bool fork,
                                     const std::optional<AgentLaunch::ToolsServer>& tools);

// The one-argument MCP configuration naming the server alone, compact.
std::string own_tools_mcp_config(const AgentLaunch::ToolsServer& server);

}  // namespace j8::acp::claude

// The MCP server entry that gives a chat's agent J8's own tools: this
// program itself, run as "j8 mcp".
#pragma once

#include <optional>

#include "j8-acp/chat/running_session.hpp"

namespace j8::acp {

// "j8", this program's own executable, "mcp"; nothing when the executable's
// path cannot be read.
std::optional<AgentLaunch::ToolsServer> own_tools_server_entry();

}  // namespace j8::acp

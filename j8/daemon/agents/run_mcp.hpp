// The MCP entry of a hub run: agents/<id>.mcp.json naming this program's
// own MCP server, and the arguments (and, on request, the instructions)
// that make the agent load it and work on the target device.
#pragma once

#include <string>

#include "j8/daemon/agents/manager.hpp"

namespace j8::daemon::agents {

// Throws ApiError unavailable (no program path) or internal (the file not
// written); the invocation is then unchanged.
void write_mcp_entry(AgentManager& manager, AgentInvocation& invocation, JobTool tool, const std::string& id,
                     const std::string& target_device, bool with_system_text);

std::string hub_system_text(const std::string& hub, const std::string& target);

}  // namespace j8::daemon::agents

// Which driver runs a chat, by the kind of its agent, and the server entry
// of J8's own tools that a chat started with them hands its agent.
#pragma once

#include <memory>
#include <optional>

#include "base/records/agent_session.hpp"
#include "j8-acp/runtime/session_registry.hpp"

namespace j8::acp {

// Nothing for a kind this build cannot drive.
std::optional<ChatDriver> driver_for(records::AgentKind kind, std::shared_ptr<PermissionAsker> asker);

// "j8", this program's own executable, "mcp"; nothing when the executable's
// path cannot be read.
std::optional<AgentLaunch::ToolsServer> own_tools_server_entry();

}  // namespace j8::acp

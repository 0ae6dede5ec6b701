// The driver of each kind of chat, as the runtime starts it.
#pragma once

#include <memory>
#include <optional>

#include "base/records/agent_session.hpp"
#include "j8-acp/chat/running_session.hpp"

namespace j8::acp {

// Every kind of chat (no driver: nothing here).
std::optional<ChatDriver> driver_for(records::AgentKind kind, std::shared_ptr<PermissionAsker> asker);

}  // namespace j8::acp

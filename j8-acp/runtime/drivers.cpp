/*
 * Maps an agent kind to the driver that runs such a chat, and hands that driver the permission
 * asker; a value outside the four cases gives no driver.
 */
#include "j8-acp/runtime/drivers.hpp"

#include "j8-acp/claude/claude_driver.hpp"
#include "j8-acp/client/acp_driver.hpp"
#include "j8-acp/codex/codex_driver.hpp"
#include "j8-acp/muse/muse_driver.hpp"

namespace j8::acp {

std::optional<ChatDriver> driver_for(records::AgentKind kind, std::shared_ptr<PermissionAsker> asker) {
  // With no default label, compilers can warn here when a new kind lacks its case.
  switch (kind) {
    case records::AgentKind::acp: return acp_driver(std::move(asker));
    case records::AgentKind::claude: return claude::claude_driver(std::move(asker));
    case records::AgentKind::codex: return codex::codex_driver(std::move(asker));
    case records::AgentKind::muse: return muse::muse_driver(std::move(asker));
  }
  return std::nullopt;
}

}  // namespace j8::acp

#include "j8-acp/runtime/drivers.hpp"

#include <system_error>

#include "j8-acp/claude/claude_driver.hpp"
#include "j8-acp/client/acp_driver.hpp"

namespace j8::acp {

std::optional<ChatDriver> driver_for(records::AgentKind kind, std::shared_ptr<PermissionAsker> asker) {
  switch (kind) {
    case records::AgentKind::acp: return acp_driver(std::move(asker));
    case records::AgentKind::claude: return claude::claude_driver(std::move(asker));
    case records::AgentKind::codex:
    case records::AgentKind::muse: break;
  }
  return std::nullopt;
}

std::optional<AgentLaunch::ToolsServer> own_tools_server_entry() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return AgentLaunch::ToolsServer{"j8", self.string(), {"mcp"}};
}

}  // namespace j8::acp

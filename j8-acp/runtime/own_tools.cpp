/*
 * Resolves Linux's /proc/self/exe link to the running binary, so the tools entry depends neither
 * on PATH nor on the working folder.
 */
#include "j8-acp/runtime/own_tools.hpp"

#include <filesystem>
#include <system_error>

namespace j8::acp {

std::optional<AgentLaunch::ToolsServer> own_tools_server_entry() {
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return AgentLaunch::ToolsServer{"j8", self.string(), {"mcp"}};
}

}  // namespace j8::acp

#include "j8/daemon/agents/run_mcp.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/writer.hpp"

namespace j8::daemon::agents {

namespace {

std::optional<std::filesystem::path> self_program(const AgentManager& m) {
  if (!m.config().self_program.empty()) return m.config().self_program;
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return std::nullopt;
  return p;
}

}  // namespace

std::string hub_system_text(const std::string& hub, const std::string& target) {
  return fmt::format(
      "You run on the machine {0} (the hub) and control another machine, {1}, through the J8 tools (mcp server "
      "`j8`). Pass device {1} to every J8 tool call (run, files, screenshot, input, ...); do the work on {1}, not on "
      "the hub, unless the task says otherwise. Each J8 call may need a person on {1} to approve it.",
      hub, target);
}

void write_mcp_entry(AgentManager& m, AgentInvocation& inv, JobTool tool, const std::string& id,
                     const std::string& target_device, bool with_system_text) {
  auto program = self_program(m);
  if (!program) throw ApiError::unavailable("cannot find the j8 program to start its MCP server");
  boost::json::object server;
  server["command"] = program->string();
  server["args"] = boost::json::array{"mcp"};
  boost::json::object servers;
  servers["j8"] = std::move(server);
  boost::json::object doc;
  doc["mcpServers"] = std::move(servers);
  const std::filesystem::path file = m.run_file(id, ".mcp.json");
  try {
    fs::write_state_file(file, json::write_compact(doc));
  } catch (const std::exception& e) {
    throw ApiError::internal("writing the MCP config: " + error_chain(e));
  }
  std::string system_text;
  if (with_system_text) {
    std::string hub = m.config().accounts.machine_name ? m.config().accounts.machine_name() : std::string();
    system_text = hub_system_text(hub, target_device);
  }
  if (tool == JobTool::codex) {
    std::optional<std::string> last;
    if (!inv.args.empty()) {
      last = std::move(inv.args.back());
      inv.args.pop_back();
    }
    std::string quoted;
    json::append_string(quoted, program->string());
    inv.args.push_back("-c");
    inv.args.push_back("mcp_servers.j8.command=" + quoted);
    inv.args.push_back("-c");
    inv.args.push_back("mcp_servers.j8.args=[\"mcp\"]");
    if (last) inv.args.push_back(std::move(*last));
    if (with_system_text) inv.stdin_text = system_text + "\n\n" + inv.stdin_text;
    return;
  }
  if (with_system_text) {
    inv.args.push_back("--append-system-prompt");
    inv.args.push_back(system_text);
  }
  inv.args.push_back("--mcp-config");
  inv.args.push_back(file.string());
}

}  // namespace j8::daemon::agents

/*
 * Turns a chat's start settings into the argument vector of the agent's program. claude_args puts
 * down the fixed streaming switches first, then adds each switch and its value as two separate
 * elements, with claude_mode_name and own_tools_mcp_config supplying the values that need
 * translating. The functions keep no state and start no process.
 */
#include "j8-acp/claude/command_line.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "base/json/writer.hpp"
#include "base/text/utf8.hpp"

namespace j8::acp::claude {

std::string_view claude_mode_name(records::SessionMode mode) {
  switch (mode) {
    case records::SessionMode::plan: return "plan";
    case records::SessionMode::accept_edits: return "acceptEdits";
    case records::SessionMode::ask: break;
  }
  // Reached by ask and by a value outside the enumerators, so an unknown mode never becomes one
  // that accepts edits.
  return "default";
}

std::string own_tools_mcp_config(const AgentLaunch::ToolsServer& server) {
  boost::json::array args;
  for (const auto& a : server.args) args.emplace_back(a);
  boost::json::object entry;
  // A command path may hold bytes that are not UTF-8, which JSON text cannot carry.
  entry["command"] = text::to_valid_utf8(server.command);
  entry["args"] = std::move(args);
  boost::json::object servers;
  servers[server.name] = std::move(entry);
  boost::json::object config;
  config["mcpServers"] = std::move(servers);
  return json::write_compact(config);
}

std::vector<std::string> claude_args(const ClaudeStartSettings& settings, records::SessionMode mode,
                                     const std::optional<std::string>& resume_id, bool fork,
                                     const std::optional<AgentLaunch::ToolsServer>& tools) {
  std::vector<std::string> args{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                "--include-partial-messages", "--permission-prompt-tool", "stdio"};
  args.push_back("--permission-mode");
  args.emplace_back(claude_mode_name(mode));
  if (settings.model && !settings.model->empty()) {
    args.push_back("--model");
    args.push_back(*settings.model);
  }
  if (settings.effort && !settings.effort->empty()) {
    args.push_back("--effort");
    args.push_back(*settings.effort);
  }
  if (resume_id) {
    args.push_back("--resume");
    args.push_back(*resume_id);
    // Without a resume_id the fork flag has no effect, as there is no conversation to branch from.
    if (fork) args.push_back("--fork-session");
  }
  // Never "project": the repository's settings may hold hooks that run at
  // the chat's start, before anyone is asked.
  args.push_back("--setting-sources");
  // Some value is pushed in both cases; without one the switch would take --disallowedTools as its
  // value.
  args.push_back(settings.use_device_settings ? "user" : "");
  args.push_back("--disallowedTools");
  args.push_back("AskUserQuestion");
  if (tools) {
    args.push_back("--mcp-config");
    args.push_back(own_tools_mcp_config(*tools));
  }
  return args;
}

}  // namespace j8::acp::claude

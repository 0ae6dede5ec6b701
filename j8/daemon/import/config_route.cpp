/*
 * Answers the import config route with a fresh scan of the agents' setup. The handler runs the
 * scan as a blocking job and awaits it; the scan sorts the discovered homes by provider, adds
 * Claude's project folders and turns the result into JSON.
 */
#include "j8/daemon/import/config_route.hpp"

#include <system_error>

#include "base/async/runtime.hpp"
#include "base/http/message.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "remote/shared/j8-agentkit/src/config/scan.hpp"
#include "remote/shared/j8-agentkit/src/login_homes.hpp"
#include "remote/shared/j8-agentkit/src/records/claude.hpp"

namespace j8::daemon::imports {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

// Claude Code's recent folders, those that still are folders.
std::vector<fs::path> claude_project_folders(const agentkit::AgentEnv& env) {
  std::vector<fs::path> out;
  agentkit::ClaudeProjectsView view;
  try {
    view = agentkit::read_json_file(env.read, env.home / ".claude.json", agentkit::read_claude_projects_view);
  } catch (const agentkit::SafeReadError&) {
    // A SafeReadError costs only the project folders; the homes are still scanned.
    return out;
  }
  for (const auto& p : view.projects.names) {
    std::error_code ec;
    // A relative path would depend on the daemon's working directory. With ec, a folder that can't
    // be examined is skipped instead of throwing.
    if (fs::path(p).is_absolute() && fs::is_directory(p, ec)) out.emplace_back(p);
  }
  return out;
}

}  // namespace

boost::json::value scan_config_inventory(const agentkit::AgentEnv& env) {
  std::vector<fs::path> codex, claude;
  // Every provider other than "codex" counts as Claude here.
  for (const auto& h : agentkit::discover_agent_homes(env)) {
    (h.provider == "codex" ? codex : claude).push_back(h.path);
  }
  return j8::json::to_value(agentkit::scan_agent_config(env, codex, claude, claude_project_folders(env)));
}

void bind_import_config_route(http::Router& router, EnvSource env) {
  router.bind<http::RouteId::import_config>(
      http::adapt<http::State>([env = std::move(env)](http::StatePtr) -> asio::awaitable<j8::http::Response> {
        // The job holds its own copy of env and calls it there, so each request sees the current
        // environment.
        auto scan = [env] { return scan_config_inventory(env()); };
        auto inventory = co_await async::run_blocking(std::move(scan));
        auto r = j8::http::Response::json(200, inventory);
        r.extensions.insert(j8::http::AuditNote{"import config"});
        co_return r;
      }));
}

}  // namespace j8::daemon::imports

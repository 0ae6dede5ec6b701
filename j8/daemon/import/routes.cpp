#include "j8/daemon/import/routes.hpp"

#include <system_error>

#include "base/async/runtime.hpp"
#include "base/http/message.hpp"
#include "base/json/record.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/http/extract.hpp"
#include "remote/shared/j8-agentkit/src/config/scan.hpp"
#include "remote/shared/j8-agentkit/src/login_homes.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::imports {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::vector<agentkit::ImportedProject> list_projects(const agentkit::AgentEnv& env,
                                                     const std::vector<agentkit::LoginHome>& homes) {
  agentkit::ProjectCollector sightings;
  agentkit::read_editor_projects(env, sightings);
  agentkit::read_claude_projects(env, sightings);
  for (const auto& h : homes) {
    if (h.provider == "claude") agentkit::read_claude_history(env, h.path, sightings);
  }
  std::vector<agentkit::ProjectThread> no_threads;
  return agentkit::build_project_list(env, sightings, no_threads, agentkit::ProjectPathFilter(env, {}));
}

boost::json::value scan_config_inventory(const agentkit::AgentEnv& env) {
  auto homes = agentkit::discover_agent_homes(env);
  std::vector<fs::path> codex, claude, projects;
  for (const auto& h : homes) (h.provider == "codex" ? codex : claude).push_back(h.path);
  for (const auto& p : list_projects(env, homes)) projects.emplace_back(p.path);
  return j8::json::to_value(agentkit::scan_agent_config(env, codex, claude, projects));
}

boost::json::value projects_answer(const std::vector<agentkit::ImportedProject>& projects,
                                   const std::optional<std::string>& q) {
  std::string needle = q ? agentkit::lower_unicode(*q) : std::string();
  boost::json::array list;
  for (const auto& p : projects) {
    if (!needle.empty() && agentkit::lower_unicode(p.title).find(needle) == std::string::npos &&
        agentkit::lower_unicode(p.path).find(needle) == std::string::npos) {
      continue;
    }
    boost::json::value v = j8::json::to_value(p);
    // No folder is hidden until the import settings hold a list of them.
    v.as_object().emplace("hidden", false);
    list.push_back(std::move(v));
  }
  return boost::json::object{{"projects", std::move(list)}};
}

void bind_import_kit_routes(http::Router& router, EnvSource env) {
  router.bind<http::RouteId::import_projects>(http::adapt<http::State, http::FQuery<ProjectsQuery>>(
      [env](http::StatePtr, ProjectsQuery query) -> asio::awaitable<j8::http::Response> {
        auto list = [env] {
          auto e = env();
          return list_projects(e, agentkit::discover_agent_homes(e));
        };
        auto projects = co_await async::run_blocking(std::move(list));
        boost::json::value answer = projects_answer(projects, query.q);
        std::size_t n = answer.at("projects").as_array().size();
        auto r = j8::http::Response::json(200, answer);
        r.extensions.insert(j8::http::AuditNote{"import projects: " + std::to_string(n)});
        co_return r;
      }));
  router.bind<http::RouteId::import_config>(
      http::adapt<http::State>([env = std::move(env)](http::StatePtr) -> asio::awaitable<j8::http::Response> {
        auto scan = [env] { return scan_config_inventory(env()); };
        auto inventory = co_await async::run_blocking(std::move(scan));
        auto r = j8::http::Response::json(200, inventory);
        r.extensions.insert(j8::http::AuditNote{"import config"});
        co_return r;
      }));
}

}  // namespace j8::daemon::imports

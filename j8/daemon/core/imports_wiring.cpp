/*
 * Opens the import service in a blocking job, stores it on the daemon state, and then points the
 * usage tracker's lookups at the service's index. Those lookups share ownership of the service, so
 * it lives as long as the tracker keeps them. open_imports must finish before start_imports, which
 * does nothing while no service is set.
 */
#include "j8/daemon/core/imports_wiring.hpp"

#include <map>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "j8/daemon/agents/provider_registry.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/import/index.hpp"
#include "j8/daemon/import/listed.hpp"
#include "j8/daemon/import/service.hpp"
#include "j8/daemon/usage/store.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::core {
namespace {

// The usage records name threads and projects as the import's index does.
void lend_index_to_usage(usage::UsageTracker& usage, const std::shared_ptr<imports::ImportService>& imports) {
  usage.set_title_lookup([imports](const std::vector<std::string>& ids) {
    return imports->with_index([&](imports::IndexDb& db) {
      std::map<std::string, std::string> titles;
      for (const auto& id : ids) {
        // Ids the index does not know, or knows without a title, are left out of the map: three
        // ids with one titled thread give one entry.
        if (auto t = db.get_thread(id); t && t->title) titles[id] = *t->title;
      }
      return titles;
    });
  });
  usage.set_project_lookup([imports] {
    return imports->with_index([](imports::IndexDb& db) {
      std::vector<usage::KnownProject> out;
      for (auto& p : db.list_projects()) {
        out.push_back({std::move(p.id), std::move(p.title), std::move(p.path), p.git ? p.git->remote_key : std::nullopt});
      }
      return out;
    });
  });
}

}  // namespace

boost::asio::awaitable<void> open_imports(std::shared_ptr<state::DaemonState> state, std::filesystem::path data) {
  // Copies what the job needs, so the blocking thread never reads the daemon state.
  auto open_service = [data, device = state->device_name(), providers = state->providers] {
    return imports::ImportService::open(
        data, device, [device] { return agentkit::build_agent_env(device); },
        [providers] { return providers ? providers->homes() : std::vector<agentkit::LoginHome>{}; },
        [providers, device] {
          // Without providers the service still opens, with no login homes and a default
          // ImportAgents.
          if (!providers) return imports::ImportAgents{};
          return imports::resolve_import_agents(providers->to_json(), agentkit::build_agent_env(device).home);
        });
  };
  state->imports = co_await async::run_blocking(std::move(open_service));
  // Must follow the assignment above: the lookups copy the pointer as it is now.
  if (state->usage) lend_index_to_usage(*state->usage, state->imports);
}

void start_imports(const std::shared_ptr<state::DaemonState>& state) {
  if (state->imports) state->imports->start();
}

void stop_imports(state::DaemonState& state) {
  if (state.imports) state.imports->stop();
}

}  // namespace j8::daemon::core

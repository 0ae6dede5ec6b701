/*
 * Joins the usage tracker to the daemon state in steps that depend on their order. open_usage has
 * to finish first, because it puts the tracker on the state; start_usage and
 * bind_usage_tracker_routes look for it there and skip their tracker work when it is absent. The
 * tracker reaches homes, accounts and the agent environment through callbacks, which hold the
 * pointers they need and not the whole state.
 */
#include "j8/daemon/core/usage_wiring.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "base/async/runtime.hpp"
#include "j8/daemon/agents/provider_registry.hpp"
#include "j8/daemon/core/agents_wiring.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/daemon/agents/accounts.hpp"
#include "j8/daemon/usage/routes.hpp"
#include "j8/daemon/usage/store.hpp"
#include "platform/notifications.hpp"
#include "remote/shared/j8-agentkit/src/login_homes.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::daemon::core {
namespace {

// The agents' login homes as the scans read them: the registry's, else the
// ones found in the agent environment.
std::vector<usage::ScanHome> scan_homes(const std::shared_ptr<agents::ProviderRegistry>& providers,
                                        const std::string& device) {
  std::vector<agentkit::LoginHome> found = providers ? providers->homes() : std::vector<agentkit::LoginHome>{};
  const agentkit::AgentEnv env = agentkit::build_agent_env(device);
  // Covers both a null registry and one that lists no homes.
  if (found.empty()) found = agentkit::discover_agent_homes(env);
  std::vector<usage::ScanHome> homes;
  for (const auto& h : found) {
    // Only the id gets forward slashes: a home C:\a\b of provider p becomes "p:home:C:/a/b", while
    // the path to scan keeps its native form.
    std::string path = h.path.string();
    std::replace(path.begin(), path.end(), '\\', '/');
    homes.push_back({h.provider, h.provider + ":home:" + path, h.path.string(), agentkit::tilde_path(h.path, env.home),
                     h.source.kind == agentkit::HomeSource::Kind::default_folder});
  }
  return homes;
}

}  // namespace

boost::asio::awaitable<void> open_usage(std::shared_ptr<state::DaemonState> state, std::filesystem::path data) {
  const std::string device = state->device_name();
  // Captures copies, so the opening does not depend on this coroutine's locals.
  auto open_tracker = [data, device] {
    return usage::UsageTracker::open(data, device, [](std::string_view title, std::string_view body) {
      platform::notify_user(title, body);
    });
  };
  state->usage = co_await async::run_blocking(std::move(open_tracker));
  usage::UsageTracker::ScanSources sources;
  sources.env = [device] { return agentkit::build_agent_env(device); };
  // The registry pointer is copied now, so one set on the state later would not be seen. The homes
  // themselves are looked up again on each call.
  sources.homes = [providers = state->providers, device] { return scan_homes(providers, device); };
  sources.accounts = [accounts = state->accounts] { return tracked_usage_accounts(accounts); };
  state->usage->set_scan_sources(std::move(sources));
  // Comes last, when state->usage is set and has its sources.
  add_usage_limit_checks(state);
}

void start_usage(const std::shared_ptr<state::DaemonState>& state) {
  link_usage_to_agents(state);
  if (state->usage) state->usage->start_tick_thread();
}

void bind_usage_tracker_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state) {
  if (!state->usage) return;
  usage::UsageTracker::AccountForHome account_for_home;
  // Without accounts the callback stays an empty std::function and is passed on that way; calling
  // it untested would throw.
  if (auto accounts = state->accounts) {
    account_for_home = [accounts](std::string_view provider, const std::string& real, bool is_default) {
      return accounts->account_for_home(provider, real, is_default);
    };
  }
  usage::bind_usage_routes(router, state->usage, std::move(account_for_home));
}

}  // namespace j8::daemon::core

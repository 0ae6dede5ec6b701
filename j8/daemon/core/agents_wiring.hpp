// The headless agent runs joined to the daemon: the agent manager over the
// data directory and the agent accounts, its routes, and its service.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

namespace j8::daemon::http {
class Router;
}
namespace j8::daemon::state {
struct DaemonState;
}
namespace j8::daemon::agents {
class AgentManager;
class AgentAccounts;
}
namespace j8::daemon::usage {
struct UsageAccount;
}

namespace j8::daemon::core {

// Loads the job records of `data`/agents (a run cut off by the last stop
// becomes failed) and finds the agent programs.
std::shared_ptr<agents::AgentManager> make_agent_manager(const std::shared_ptr<state::DaemonState>& state,
                                                         const std::filesystem::path& data);

// Binds the run routes when the state has an agent manager.
void bind_agent_run_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state);

// The usage tracker follows the agent accounts: the ones it tracks, and
// the rate limits the runs report, handed from the manager to the tracker.
void link_usage_to_agents(const std::shared_ptr<state::DaemonState>& state);
std::vector<usage::UsageAccount> tracked_usage_accounts(const std::shared_ptr<agents::AgentAccounts>& store);
// What the tracker's limit checks need: the accounts' environments, the
// agent programs and the installed Claude Code's version.
void add_usage_limit_checks(const std::shared_ptr<state::DaemonState>& state);

}  // namespace j8::daemon::core

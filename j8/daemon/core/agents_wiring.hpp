// The headless agent runs joined to the daemon: the agent manager over the
// data directory and the agent accounts, its routes, and its service.
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/http/names.hpp"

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

// Binds the agent account routes when the state has the accounts and the
// settings, and the providers route when it has the registry.
void bind_agent_account_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state);

// Binds the run routes when the state has an agent manager.
void bind_agent_run_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state);

// The usage tracker follows the agent accounts: the ones it tracks, and
// the rate limits the runs report, handed from the manager to the tracker.
void link_usage_to_agents(const std::shared_ptr<state::DaemonState>& state);
std::vector<usage::UsageAccount> tracked_usage_accounts(const std::shared_ptr<agents::AgentAccounts>& store);
// What the tracker's limit checks need: the accounts' environments, the
// agent programs and the installed Claude Code's version.
void add_usage_limit_checks(const std::shared_ptr<state::DaemonState>& state);

// The agent accounts (their keys in the system keystore) and the agent
// settings of `data`, on `state`.
boost::asio::awaitable<void> open_agent_accounts(std::shared_ptr<state::DaemonState> state, std::filesystem::path data);
// The registry of the agent programs on this machine, on `state`.
void open_agent_providers(const std::shared_ptr<state::DaemonState>& state);
// The agent manager (make_agent_manager, on the blocking pool), on `state`.
boost::asio::awaitable<void> open_agent_runs(std::shared_ptr<state::DaemonState> state, std::filesystem::path data);

// The registry's search for agent programs.
void start_agent_providers(const std::shared_ptr<state::DaemonState>& state);
// The runs' service under the kill switch.
void start_agent_runs(const std::shared_ptr<state::DaemonState>& state);

// At shutdown: the runs' tasks see their stop flags and end their agents
// (three seconds at most).
boost::asio::awaitable<void> stop_agent_runs(std::shared_ptr<state::DaemonState> state);
// Before the process goes: every run stops, and the records that wait are
// written.
void finish_agent_runs(state::DaemonState& state);

}  // namespace j8::daemon::core

// The usage tracker joined to the daemon: opened over the data directory,
// reading the agents' homes and accounts, and ticking once the agent runs
// report to it.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}
namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

// The tracker of `data` on `state`, with its scan sources (the agent
// programs' homes, the agent accounts) and limit checks. After the agent
// accounts and providers.
boost::asio::awaitable<void> open_usage(std::shared_ptr<state::DaemonState> state, std::filesystem::path data);
// Linked to the agent runs, then its tick thread starts. After the runs.
void start_usage(const std::shared_ptr<state::DaemonState>& state);

// Binds the usage routes when the state has the tracker; the agent
// accounts name the account behind a login home.
void bind_usage_tracker_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state);

}  // namespace j8::daemon::core

// The agents' background service: the task that stops every live run each
// time the kill switch is engaged (a release stops nothing).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/agents/manager.hpp"

namespace j8::daemon::approvals {
class KillSwitch;
}

namespace j8::daemon::agents {

// Named for runs: the agent sessions have a watcher of their own.
boost::asio::awaitable<void> runs_kill_switch_watcher(std::shared_ptr<AgentManager> manager,
                                                      std::shared_ptr<approvals::KillSwitch> kill);

// Spawns the watcher on the runtime; it ends with the runtime.
void start_agents_service(std::shared_ptr<AgentManager> manager, std::shared_ptr<approvals::KillSwitch> kill);

}  // namespace j8::daemon::agents

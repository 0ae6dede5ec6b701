#include "j8/daemon/agents/run_service.hpp"

#include "base/async/runtime.hpp"
#include "base/log/log.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"

namespace j8::daemon::agents {

boost::asio::awaitable<void> runs_kill_switch_watcher(std::shared_ptr<AgentManager> manager,
                                                      std::shared_ptr<approvals::KillSwitch> kill) {
  std::uint64_t seen = kill->changes();
  for (;;) {
    auto changing = kill->changed(seen);
    // The counter moves on engages only; one released at once still stops.
    seen = co_await std::move(changing);
    log::warn("j8::daemon::agents", "kill switch engaged: stopping all agents");
    manager->stop_all();
  }
}

void start_agents_service(std::shared_ptr<AgentManager> manager, std::shared_ptr<approvals::KillSwitch> kill) {
  if (!manager || !kill) return;
  async::spawn(runs_kill_switch_watcher(std::move(manager), std::move(kill)));
}

}  // namespace j8::daemon::agents

// The machine services joined to the daemon: a failed update rolled back at
// start, stay-awake, the code proxy, the doctor's view of the daemon, and
// the update service, from start to shutdown.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

// A freshly installed build that keeps dying gives way to the one before
// it: the previous build is put back and started (the process restarts),
// or the failure to is logged and this one goes on.
void roll_back_failed_update(const std::filesystem::path& data);

// The machine services of `data` on `state`, after the kill switch, the
// audit log and the identity proofs.
boost::asio::awaitable<void> open_machine(std::shared_ptr<state::DaemonState> state, std::filesystem::path data,
                                          bool connect_only);
// Stay-awake follows the power source, on a strand of its own.
void start_power_watch(const std::shared_ptr<state::DaemonState>& state);
void start_update_service(const std::shared_ptr<state::DaemonState>& state);
// The hold on sleep ends with the daemon.
void stop_machine(state::DaemonState& state);

}  // namespace j8::daemon::core

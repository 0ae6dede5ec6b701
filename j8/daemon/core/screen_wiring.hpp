// The screen and computer use joined to the daemon: the computer-use
// helper (when one was found at start), the screen routes' services, and
// the helper's tasks from start to shutdown.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

// The helper and the screen services (the store of `data`/captures) on
// `state`.
void open_screen(const std::shared_ptr<state::DaemonState>& state, const std::filesystem::path& data);
// The helper's supervision under the kill switch, and its stop when idle.
void start_computer_use(const std::shared_ptr<state::DaemonState>& state);
// A running helper goes with the daemon.
boost::asio::awaitable<void> stop_computer_use(std::shared_ptr<state::DaemonState> state);

}  // namespace j8::daemon::core

// The conversation import joined to the daemon: opened over the data
// directory and the agent programs found, lending the usage tracker its
// index's titles and projects, and its worker from start to shutdown.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

// The import service of `data` on `state`; the usage tracker, when there is
// one, reads thread titles and projects from its index. After the
// providers and the usage tracker.
boost::asio::awaitable<void> open_imports(std::shared_ptr<state::DaemonState> state, std::filesystem::path data);
void start_imports(const std::shared_ptr<state::DaemonState>& state);
void stop_imports(state::DaemonState& state);

}  // namespace j8::daemon::core

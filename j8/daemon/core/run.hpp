// The `daemon` command: from start to shutdown, and the HTTP application
// that serves the API.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/agents/peer_device.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/http/router.hpp"

namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

// Runs until SIGINT/SIGTERM; throws j8::Error naming what failed at start.
// `peers` reaches the person's other devices (see DaemonState).
boost::asio::awaitable<void> run_daemon(bool connect_only, agents::PeerDevices peers = {});

// The router with every bound route, the gate in front of it and the state
// attached. Built once, then shared read-only.
std::shared_ptr<http::Router> build_app(std::shared_ptr<state::DaemonState> state);

}  // namespace j8::daemon::core

// The connect layer in the daemon: its service made from the daemon's
// state (audit log, kill switch, the local caller checks), and its routes
// on the daemon's router.
#pragma once

#include <filesystem>
#include <memory>

#include "j8/daemon/core/state.hpp"
#include "j8/daemon/http/router.hpp"

namespace j8::daemon::connect {
class ConnectService;
}

namespace j8::daemon::core {

std::shared_ptr<connect::ConnectService> make_connect_service(const std::shared_ptr<state::DaemonState>& state,
                                                              const std::filesystem::path& data_dir);

// GET /v1/connect and POST /v1/direct/gossip.
void bind_connect_routes(http::Router& router, std::shared_ptr<connect::ConnectService> service);

}  // namespace j8::daemon::core

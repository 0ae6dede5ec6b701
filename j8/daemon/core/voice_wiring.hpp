// The voice sessions joined to the daemon: the service over the shared
// state (started once by the daemon run) and its routes.
#pragma once

#include <memory>

namespace j8::daemon::http {
class Router;
}
namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

// Makes the voice service, keeps it in `state`, and ends every session when
// the kill switch engages.
void start_voice_service(const std::shared_ptr<state::DaemonState>& state);

// Binds the routes when the state has the service.
void bind_voice_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state);

}  // namespace j8::daemon::core

// Voice joined to the daemon: the speakers the voice sessions play to, the
// voice service over the shared state (started once by the daemon run) and
// its routes.
#pragma once

#include <memory>

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}
namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

// The speakers on the system's audio output, on `state`.
void open_voice(const std::shared_ptr<state::DaemonState>& state);
// Makes the voice service, keeps it in `state`, and ends every session when
// the kill switch engages.
void start_voice(const std::shared_ptr<state::DaemonState>& state);
// The sessions and speakers still open go with the daemon.
void stop_voice(state::DaemonState& state);

// Binds the routes when the state has the service.
void bind_voice_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state);

}  // namespace j8::daemon::core

// The files API joined to the daemon: its services over the shared state
// (caller, kill switch, tailnet path question, protected places).
#pragma once

#include <memory>

#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/files/services.hpp"

namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

// Services over `state` (held weakly) and the protected places.
std::shared_ptr<files::FilesServices> make_files_services(
    const std::shared_ptr<state::DaemonState>& state, std::shared_ptr<const security::ProtectedPaths> protected_paths);

}  // namespace j8::daemon::core

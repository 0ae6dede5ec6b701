// The files API joined to the daemon: its services over the shared state
// (caller, kill switch, tailnet path question, protected places).
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/files/services.hpp"

namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

// Services over `state` (held weakly) and the protected places.
std::shared_ptr<files::FilesServices> make_files_services(
    const std::shared_ptr<state::DaemonState>& state, std::shared_ptr<const security::ProtectedPaths> protected_paths);

// The files API on `state`, over the protected places of `data`.
boost::asio::awaitable<void> open_files(std::shared_ptr<state::DaemonState> state, std::filesystem::path data);
// Idle upload sessions end after their idle time even when no new upload
// starts.
void start_upload_expiry(const std::shared_ptr<state::DaemonState>& state);

}  // namespace j8::daemon::core

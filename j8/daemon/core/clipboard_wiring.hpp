// The clipboard, clipboard sync, captures and recording joined to the
// daemon: their services over the shared state, and their routes.
#pragma once

#include <filesystem>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}
namespace j8::daemon::state {
struct DaemonState;
}
namespace j8::daemon::clipboard {
struct ClipboardServices;
}

namespace j8::daemon::core {

// The capture store of `data`/captures (media left without metadata by a
// cut-off recording removed) and the services over `state`, held weakly.
std::shared_ptr<clipboard::ClipboardServices> make_clipboard_services(const std::shared_ptr<state::DaemonState>& state,
                                                                     const std::filesystem::path& data);

// make_clipboard_services on the blocking pool, on `state`.
boost::asio::awaitable<void> open_clipboard(std::shared_ptr<state::DaemonState> state, std::filesystem::path data);

// Binds the routes when the state has the services.
void bind_clipboard_routes(http::Router& router, const std::shared_ptr<state::DaemonState>& state);

}  // namespace j8::daemon::core

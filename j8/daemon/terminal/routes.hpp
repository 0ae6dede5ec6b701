// Binds the terminal route.
#pragma once

#include <functional>
#include <memory>

#include "j8/daemon/terminal/session.hpp"

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}
namespace j8::daemon::state {
struct Caller;
}

namespace j8::daemon::terminal {

// `describe` gives the terminal's view of the request's caller.
void bind_terminal_route(http::Router& router, std::shared_ptr<TerminalServices> services,
                         std::function<TerminalCaller(const state::Caller&)> describe);

}  // namespace j8::daemon::terminal

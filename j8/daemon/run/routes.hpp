// Binds the command-run route.
#pragma once

#include <memory>

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::run {

struct RunServices;
void bind_run_routes(http::Router& router, std::shared_ptr<RunServices> services);

}  // namespace j8::daemon::run

// Binds the /v1/files/* routes to their handlers. The services outlive the
// router.
#pragma once

#include <memory>

#include "j8/daemon/files/services.hpp"
#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::files {

void bind_files_routes(http::Router& router, std::shared_ptr<FilesServices> services);

}  // namespace j8::daemon::files

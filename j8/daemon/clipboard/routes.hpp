// The clipboard, clipboard-sync, captures and recording routes.
#pragma once

#include <memory>

#include "j8/daemon/clipboard/services.hpp"

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::clipboard {

void bind_clipboard_routes(http::Router& router, std::shared_ptr<ClipboardServices> services);

}  // namespace j8::daemon::clipboard

// The shared HTTP library's types are the daemon's own: daemon code names
// them as http::Request, http::Response, http::Server wherever it stands.
#pragma once

namespace j8::http {}

namespace j8::daemon::http {
using namespace j8::http;
}  // namespace j8::daemon::http

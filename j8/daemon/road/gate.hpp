// The request gate: every request passes it before the router. It decides
// where the request came from, identifies the caller, refuses what must not
// reach a handler, runs the guard and the router, and writes exactly one
// audit record per request, also for a client that goes away (499).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "j8/daemon/http/router.hpp"

namespace j8::daemon::state {
struct RoadState;
}

namespace j8::daemon::core {

using AuditDecision = http::AuditDecision;

// The gate layer for the router; holds its own reference to the state.
http::Gate request_gate(std::shared_ptr<state::RoadState> state);

// The account-link gate's answer size check: whether a Content-Length
// value is above 1 MiB, or not a length at all (which no answer may pass).
bool over_connect_cap(std::string_view content_length);

}  // namespace j8::daemon::core

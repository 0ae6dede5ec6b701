// How the agent-session routes answer a failure: the daemon's error body,
// or a conflict whose body carries further members a client acts on
// ("notLive", "liveElsewhere").
#pragma once

#include <string>
#include <variant>

#include <boost/json/object.hpp>

#include "base/error/error.hpp"
#include "base/http/message.hpp"
#include "j8-acp/runtime/session_registry.hpp"

namespace j8::daemon::sessions {

struct Conflict {
  std::string message;
  boost::json::object extra;
};
using SessionRouteError = std::variant<ApiError, Conflict>;

// Thrown by the handlers' own steps for a conflict with members.
struct ConflictFailure : std::exception {
  explicit ConflictFailure(Conflict c) : conflict(std::move(c)) {}
  const char* what() const noexcept override { return conflict.message.c_str(); }
  Conflict conflict;
};

j8::http::Response json_result_response(const SessionRouteError& e);
SessionRouteError route_error_from_session_failure(const acp::SessionError& e);
// The answer of a failed handler: session failures, conflicts and
// ApiErrors as above; anything else internal with its text.
j8::http::Response failure_response(std::exception_ptr e);

// The summary text of the audit notes: "provider=… folder=… mode=… account=…".
std::string summary_text(const records::SessionSummary& s);

}  // namespace j8::daemon::sessions

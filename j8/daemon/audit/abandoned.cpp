/*
 * Builds two kinds of audit record and returns them without writing them, so storing the result is
 * left to the caller.
 */
#include "j8/daemon/audit/abandoned.hpp"

namespace j8::daemon::audit {

// The record is taken by value, so the caller's own stays unchanged. The time becomes that of
// giving up, and members not set here pass through.
AuditRecord abandoned_request_record(AuditRecord r, bool waiting_for_approval) {
  r.ts = rfc3339_millis(std::chrono::system_clock::now());
  r.status = 499;
  if (waiting_for_approval) {
    r.decision = "ask:cancelled";
    r.result = "the caller gave up while waiting for approval; the request was withdrawn";
  } else {
    r.decision = "cancelled";
    r.result = "the caller went away before the answer was sent";
  }
  return r;
}

// The duration runs from `started` on the steady clock, so setting the system time does not
// distort it.
AuditRecord session_action_record(std::string_view node, std::string_view session_key, std::string_view decision,
                                  std::string_view action, std::chrono::steady_clock::time_point started) {
  // An action inside a session has no address of its own.
  AuditCaller caller;
  caller.node = node;
  return make_record(caller, {.method = "SESSION",
                              .endpoint = "/v1/acp/sessions/" + std::string(session_key),
                              .scope = "agents",
                              .decision = std::string(decision),
                              .status = 200,
                              .result = truncate_with_ellipsis(action, kSessionActionMaxBytes),
                              .duration_ms = ms_since(started)});
}

}  // namespace j8::daemon::audit

#include "j8/daemon/audit/abandoned.hpp"

namespace j8::daemon::audit {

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

AuditRecord session_action_record(std::string_view node, std::string_view session_key, std::string_view decision,
                                  std::string_view action, std::chrono::steady_clock::time_point started) {
  AuditRecord r;
  r.ts = rfc3339_millis(std::chrono::system_clock::now());
  r.caller_node = std::string(node);
  r.method = "SESSION";
  r.endpoint = "/v1/acp/sessions/" + std::string(session_key);
  r.scope = "agents";
  r.decision = std::string(decision);
  r.status = 200;
  r.result = truncate_with_ellipsis(action, kSessionActionMaxBytes);
  auto now = std::chrono::steady_clock::now();
  r.duration_ms = now < started ? 0
                                : static_cast<std::uint64_t>(
                                      std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
  return r;
}

}  // namespace j8::daemon::audit

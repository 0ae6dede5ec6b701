// The audit record the audit benchmarks write: a typical allowed request.
#pragma once

#include "j8/daemon/audit/record.hpp"

inline j8::daemon::audit::AuditRecord bench_audit_record() {
  j8::daemon::audit::AuditRecord r;
  r.ts = "2025-06-01T12:34:56.789Z";
  r.caller_ip = "100.64.0.2";
  r.caller_node = "laptop";
  r.caller_user = "me";
  r.method = "GET";
  r.endpoint = "/v1/files/list";
  r.scope = "files";
  r.decision = "allow";
  r.args = "path=/home/me/work";
  r.status = 200;
  r.result = "ok";
  r.duration_ms = 3;
  return r;
}

#include "base/records/audit_record.hpp"

namespace j8::records {

std::string write_audit_record(const AuditRecord& r) {
  std::string out;
  append_audit_record(out, r);
  return out;
}

void append_audit_record(std::string& out, const AuditRecord& r) {
  // Every request writes one: the members' names are written as they stand,
  // where the record writer escapes each name anew. The text is the record
  // writer's to the byte.
  out.reserve(out.size() + 200 + r.ts.size() + r.caller_ip.size() + r.caller_node.size() + r.caller_user.size() +
              r.method.size() + r.endpoint.size() + r.scope.size() + r.decision.size() + r.args.size() +
              r.result.size() + r.route.size());
  auto member = [&](std::string_view name, std::string_view value) {
    out += name;
    json::append_string(out, value);
  };
  member("{\"ts\":", r.ts);
  member(",\"caller_ip\":", r.caller_ip);
  member(",\"caller_node\":", r.caller_node);
  member(",\"caller_user\":", r.caller_user);
  member(",\"method\":", r.method);
  member(",\"endpoint\":", r.endpoint);
  member(",\"scope\":", r.scope);
  member(",\"decision\":", r.decision);
  member(",\"args\":", r.args);
  out += ",\"status\":";
  json::append_u64(out, r.status);
  member(",\"result\":", r.result);
  out += ",\"duration_ms\":";
  if (r.duration_ms) {
    json::append_u64(out, *r.duration_ms);
  } else {
    out += "null";
  }
  if (!r.route.empty()) member(",\"route\":", r.route);
  out += '}';
}

std::string write_audit_records(std::span<const AuditRecord> records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    append_audit_record(out, records[i]);
  }
  out += ']';
  return out;
}

AuditRecord read_audit_record(std::string_view line) { return json::from_json<AuditRecord>(line); }

}  // namespace j8::records

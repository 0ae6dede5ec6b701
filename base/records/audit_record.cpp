#include "base/records/audit_record.hpp"

namespace j8::records {

std::string write_audit_record(const AuditRecord& r) { return json::to_json(r); }

std::string write_audit_records(std::span<const AuditRecord> records) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += json::to_json(records[i]);
  }
  out += ']';
  return out;
}

AuditRecord read_audit_record(std::string_view line) { return json::from_json<AuditRecord>(line); }

}  // namespace j8::records

// The audit record (base/records) and the time stamps and cuts records carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/records/audit_record.hpp"

namespace j8::daemon::audit {

// The record and its line form are the shared records' own.
using records::AuditRecord;
using records::kIntentDecision;
using records::kIntentResult;
using records::read_audit_record;
using records::write_audit_record;
using records::write_audit_records;

// "2025-06-01T12:34:56.789Z".
std::string rfc3339_millis(std::chrono::system_clock::time_point t);
// Microseconds reach the year 9999 where the clock's nanoseconds do not.
using MicroTime = std::chrono::sys_time<std::chrono::microseconds>;
std::string rfc3339_millis(MicroTime t);
// "2025-06-01T12:34:56Z".
std::string rfc3339_seconds(std::chrono::system_clock::time_point t);
// An RFC 3339 date and time with any offset; the explanation on failure.
struct ParsedTime {
  std::optional<MicroTime> time;
  std::string error;
};
ParsedTime parse_rfc3339(std::string_view text);

// At most `max` bytes stay whole; a longer text is cut at the last character
// boundary at or below `max` and "..." is appended.
std::string truncate_with_ellipsis(std::string_view text, std::size_t max);

}  // namespace j8::daemon::audit

// The audit record (base/records), the one way the daemon puts one together,
// and the time stamps and cuts records carry.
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
using records::append_audit_record;
using records::write_audit_record;
using records::write_audit_records;

// What an audit record takes from a request's caller.
struct AuditCaller {
  std::string ip_text;  // the address, or "connect" / "direct"
  std::string node;
  std::string user;
  std::string route;  // "connect", "direct", "connect-dial" or empty
};

// The caller of a record that no request asked for (a background task, a
// change made to a file from outside): every member "-", no route.
AuditCaller no_caller(std::string ip_text = "-");

// What was asked and how it ended; the caller's members and the time stamp
// come from make_record. Every member has its initializer, so that a record
// names only the members it sets.
struct RecordFacts {
  std::string method{};
  std::string endpoint{};
  std::string scope{};
  std::string decision{};
  std::string args{};
  std::uint16_t status = 0;
  std::string result{};
  // None for records of no request (see AuditRecord).
  std::optional<std::uint64_t> duration_ms = 0;
};

// The record, stamped with the time it is made.
AuditRecord make_record(const AuditCaller& caller, RecordFacts facts);

// Whole milliseconds from `start` to now; 0 when the clock reads earlier.
std::uint64_t ms_since(std::chrono::steady_clock::time_point start);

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

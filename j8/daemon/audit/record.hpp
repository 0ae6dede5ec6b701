// One audit record, its compact JSON form (members in a fixed order, `route`
// left out when empty) and the time stamps records carry.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace j8::daemon::audit {

struct AuditRecord {
  std::string ts;         // RFC 3339 UTC with milliseconds and "Z"
  std::string caller_ip;  // "-" without a caller
  std::string caller_node;
  std::string caller_user;
  std::string method;
  std::string endpoint;
  std::string scope;
  std::string decision;
  std::string args;
  std::uint16_t status = 0;
  std::string result;
  std::uint64_t duration_ms = 0;
  std::string route;  // "", "connect" or "direct"
  bool operator==(const AuditRecord&) const = default;
};

inline constexpr std::string_view kIntentResult =
    "security change about to be made; its outcome is in the request's own record";

std::string write_audit_record(const AuditRecord& r);
// Reads a stored line (chain members and other unknown members ignored);
// throws json::ReadError.
AuditRecord read_audit_record(std::string_view line);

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

template <>
struct j8::json::Record<j8::daemon::audit::AuditRecord> {
  using T = j8::daemon::audit::AuditRecord;
  static constexpr std::string_view name = "AuditRecord";
  static constexpr auto members = std::make_tuple(
      field("ts", &T::ts, defaulted), field("caller_ip", &T::caller_ip, defaulted),
      field("caller_node", &T::caller_node, defaulted), field("caller_user", &T::caller_user, defaulted),
      field("method", &T::method, defaulted), field("endpoint", &T::endpoint, defaulted),
      field("scope", &T::scope, defaulted), field("decision", &T::decision, defaulted),
      field("args", &T::args, defaulted), field("status", &T::status, defaulted),
      field("result", &T::result, defaulted), field("duration_ms", &T::duration_ms, defaulted),
      field("route", &T::route, defaulted, skip_empty));
};

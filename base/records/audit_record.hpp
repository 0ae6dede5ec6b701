// One entry of the daemon's audit log. Written compactly (route left out
// when empty); read back from stored lines with every member defaulted, so a
// truncated-but-valid line still gives a record. Unknown members (the line's
// chain members "prev" and "h") are dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/record.hpp"

namespace j8::records {

struct AuditRecord {
  std::string ts;  // RFC 3339 UTC, three fraction digits, "Z"
  std::string caller_ip;  // "-" when there is no caller address
  std::string caller_node;
  std::string caller_user;
  std::string method;
  std::string endpoint;
  std::string scope;
  std::string decision;
  std::string args;
  std::uint16_t status = 0;
  std::string result;
  // Whole milliseconds. 64 bits hold any duration a steady clock can
  // measure, so the written digits are those of the full value. None (null)
  // for records of no request, such as a refused security-file change.
  std::optional<std::uint64_t> duration_ms = 0;
  std::string route;  // "", "connect" or "direct"
  bool operator==(const AuditRecord&) const = default;
};

inline constexpr std::string_view kIntentDecision = "intent";
inline constexpr std::string_view kIntentResult =
    "security change about to be made; its outcome is in the request's own record";

// Compact text of one record.
std::string write_audit_record(const AuditRecord& r);
// The same, appended to `out`.
void append_audit_record(std::string& out, const AuditRecord& r);
// The audit query reply: a JSON array of compact records.
std::string write_audit_records(std::span<const AuditRecord> records);
// One stored line; throws json::ReadError.
AuditRecord read_audit_record(std::string_view line);

}  // namespace j8::records

template <>
struct j8::json::Record<j8::records::AuditRecord> {
  using T = j8::records::AuditRecord;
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

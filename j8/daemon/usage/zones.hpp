// Time zones for usage replies: a zone a request names (an IANA name, a
// fixed offset, UTC) or this machine's, the start of the local day or hour
// of an instant, and local RFC 3339 texts. Rules come from the system's
// time-zone database. Instants are Unix milliseconds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace j8::daemon::usage {

class ZoneRules;

struct ChosenZone {
  // "UTC", "+05:30", or the IANA name as given.
  std::string name;
  // UTC, a fixed offset in seconds, or a zone of the database.
  std::variant<std::monostate, int, std::shared_ptr<const ZoneRules>> zone;
};

// The zone, or the message for the person.
std::variant<ChosenZone, std::string> parse_time_zone(std::string_view text);
ChosenZone local_time_zone();

std::int64_t day_start_ms(const ChosenZone& z, std::int64_t ms);
std::int64_t hour_start_ms(const ChosenZone& z, std::int64_t ms);
// The start of the local day `days` after the one containing `ms`.
std::int64_t day_start_after(const ChosenZone& z, std::int64_t ms, int days);
// "%Y-%m-%dT%H:%M:%S%:z", as 2026-03-01T14:05:09+01:00.
std::string format_local_time(const ChosenZone& z, std::int64_t ms);
// The local midnight of a calendar date; none when it cannot be placed.
std::optional<std::int64_t> local_midnight(const ChosenZone& z, int year, unsigned month, unsigned day);

}  // namespace j8::daemon::usage

// The rules of one time zone from a compiled zone file of the system's
// time-zone database (TZif, as zic writes them): its changes of UTC offset,
// and for instants past the last one the POSIX rule the file ends with.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

namespace j8::daemon::usage {

class ZoneRules;

// The rules in a zone file's bytes; null when they do not read as one.
std::shared_ptr<const ZoneRules> parse_zone_rules(std::string_view bytes);

// The UTC offset in seconds at a Unix instant in seconds.
std::int64_t utc_offset(const ZoneRules& z, std::int64_t unix_seconds);

// The UTC offset in seconds of a local wall time (seconds counted as if the
// local clock were UTC). A time a change skips, and one that comes twice,
// take the offset in force before the change.
std::int64_t local_offset(const ZoneRules& z, std::int64_t local_seconds);

}  // namespace j8::daemon::usage

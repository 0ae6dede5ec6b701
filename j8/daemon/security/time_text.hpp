// Time texts of the security files and warnings.
#pragma once

#include <chrono>
#include <string>

namespace j8::daemon::security {

// "2024-05-01T10:20:30Z".
std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point t);
// "2024-05-01T10:20:30.123456789+00:00", with none, 3, 6 or 9 fraction digits.
std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t);

}  // namespace j8::daemon::security

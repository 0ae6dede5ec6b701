#include "j8/daemon/security/time_text.hpp"

#include <ctime>

#include <fmt/format.h>

namespace j8::daemon::security {

namespace {
std::string date_time(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}
}  // namespace

std::string rfc3339_utc_seconds(std::chrono::system_clock::time_point t) { return date_time(t) + "Z"; }

std::string rfc3339_utc_offset(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - std::chrono::floor<std::chrono::seconds>(t)).count();
  std::string frac;
  if (ns != 0) {
    if (ns % 1'000'000 == 0) {
      frac = fmt::format(".{:03}", ns / 1'000'000);
    } else if (ns % 1000 == 0) {
      frac = fmt::format(".{:06}", ns / 1000);
    } else {
      frac = fmt::format(".{:09}", ns);
    }
  }
  return date_time(t) + frac + "+00:00";
}

}  // namespace j8::daemon::security

/*
 * Builds the text of a log line in one string: timestamp, padded level, target, message, then the
 * fields in the order given. It does no output itself and takes the time as an argument.
 */
#include "base/log/line.hpp"

#include <iterator>

namespace j8::log {

void append_timestamp(std::string& out, std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past also for times before 1970, so us - day stays non-negative and
  // the clock fields remain in range.
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd{day};
  const hh_mm_ss hms{us - day};
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", int(ymd.year()),
                 unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(), hms.minutes().count(),
                 hms.seconds().count(), hms.subseconds().count());
}

std::string_view level_column(Level level) noexcept {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return " INFO";
    case Level::warn: return " WARN";
    case Level::error: return "ERROR";
  }
  // Reached only by a value outside the enumerators.
  return "?????";
}

std::string format_line(std::chrono::system_clock::time_point t, Level level, std::string_view target,
                        std::string_view message, const Field* fields, std::size_t nfields) {
  std::string out;
  // An estimate to save reallocations; longer fields still fit, as the string grows.
  out.reserve(48 + target.size() + message.size() + 24 * nfields);
  append_timestamp(out, t);
  out += ' ';
  out += level_column(level);
  out += ' ';
  out += target;
  out += ": ";
  out += message;
  for (std::size_t i = 0; i < nfields; ++i) {
    out += ' ';
    out += fields[i].name;
    out += '=';
    fields[i].append(out, fields[i]);
  }
  out += '\n';
  return out;
}

}  // namespace j8::log

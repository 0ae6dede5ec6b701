/*
 * Puts audit records together and handles the time stamps and cuts they need. make_record joins a
 * caller with the facts of one request and stamps the result through rfc3339_millis, whose
 * per-thread cache is the only state kept between calls. parse_rfc3339 goes the other way: a
 * Cursor walks the text for its shape, then the ranges are checked, and last the offset is taken
 * off to reach UTC. It reports bad input through ParsedTime's error.
 */
#include "j8/daemon/audit/record.hpp"

#include <climits>
#include <cstdint>
#include <ctime>

#include <fmt/core.h>

#include "base/text/utf8.hpp"

namespace j8::daemon::audit {

namespace {

// Floors instead of truncating, so a time before 1970 falls into the second it belongs to: half a
// second before the epoch gives 23:59:59, not 00:00:00.
template <class Time>
std::tm utc_parts(Time t) {
  std::time_t secs = static_cast<std::time_t>(std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return tm;
}

}  // namespace

AuditCaller no_caller(std::string ip_text) { return {std::move(ip_text), "-", "-", ""}; }

AuditRecord make_record(const AuditCaller& caller, RecordFacts facts) {
  AuditRecord r;
  r.ts = rfc3339_millis(std::chrono::system_clock::now());
  r.caller_ip = caller.ip_text;
  r.caller_node = caller.node;
  r.caller_user = caller.user;
  r.method = std::move(facts.method);
  r.endpoint = std::move(facts.endpoint);
  r.scope = std::move(facts.scope);
  r.decision = std::move(facts.decision);
  r.args = std::move(facts.args);
  r.status = facts.status;
  r.result = std::move(facts.result);
  r.duration_ms = facts.duration_ms;
  r.route = caller.route;
  return r;
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point start) {
  const auto now = std::chrono::steady_clock::now();
  // Without this a negative difference would turn into a huge unsigned count.
  if (now < start) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - start).count());
}

std::string rfc3339_millis(std::chrono::system_clock::time_point t) {
  return rfc3339_millis(std::chrono::floor<std::chrono::microseconds>(t));
}

std::string rfc3339_millis(MicroTime t) {
  // Both steps floor, which keeps frac within 0 to 999 even before 1970: one millisecond before
  // the epoch is second -1 with frac 999.
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t);
  auto secs = std::chrono::floor<std::chrono::seconds>(ms);
  auto frac = static_cast<int>((ms - secs).count());
  // Every request stamps its record: the text up to the second is kept per
  // thread and only the milliseconds are written anew.
  thread_local std::int64_t cached_second = INT64_MIN;
  // The starting cached_second lies beyond any second a MicroTime can hold, so a thread's first
  // call fills the head.
  thread_local std::string cached_head;
  const std::int64_t second = secs.time_since_epoch().count();
  if (second != cached_second) {
    std::tm tm = utc_parts(ms);
    cached_head = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                              tm.tm_hour, tm.tm_min, tm.tm_sec);
    // Set only after the head is built: if formatting throws, the old second still goes with the
    // old head.
    cached_second = second;
  }
  std::string out;
  out.reserve(cached_head.size() + 4);
  out += cached_head;
  // Written digit by digit to keep leading zeros: 47 becomes 047.
  out += static_cast<char>('0' + frac / 100);
  out += static_cast<char>('0' + frac / 10 % 10);
  out += static_cast<char>('0' + frac % 10);
  out += 'Z';
  return out;
}

std::string rfc3339_seconds(std::chrono::system_clock::time_point t) {
  std::tm tm = utc_parts(t);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

namespace {

struct Cursor {
  std::string_view s;
  std::size_t pos = 0;
  // Reads exactly n digits. pos moves only on success, which decides the error text later:
  // "2025-06-01T12:" ends at pos and is premature, while "2025-06-01T12:3" leaves pos on the 3 and
  // counts as invalid characters.
  bool digits(std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    out = 0;
    for (std::size_t i = 0; i < n; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos += n;
    return true;
  }
  bool lit(char c) {
    if (pos < s.size() && s[pos] == c) return ++pos, true;
    return false;
  }
  bool lit_any(std::string_view cs) {
    if (pos < s.size() && cs.find(s[pos]) != std::string_view::npos) return ++pos, true;
    return false;
  }
};

// m must be 1 to 12, as it indexes the table. 2000 is a leap year, 1900 is not.
int days_in_month(int y, int m) {
  static constexpr int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : d[m - 1];
}

}  // namespace

ParsedTime parse_rfc3339(std::string_view text) {
  using namespace std::chrono;
  Cursor c{text};
  int y, mo, d, h, mi, s;
  if (!c.digits(4, y) || !c.lit('-') || !c.digits(2, mo) || !c.lit('-') || !c.digits(2, d)) {
    return {std::nullopt, "input contains invalid characters"};
  }
  if (c.pos == text.size()) return {std::nullopt, "premature end of input"};
  if (!c.lit_any("Tt ")) return {std::nullopt, "input contains invalid characters"};
  if (!c.digits(2, h) || !c.lit(':') || !c.digits(2, mi) || !c.lit(':') || !c.digits(2, s)) {
    return {std::nullopt, c.pos >= text.size() ? "premature end of input" : "input contains invalid characters"};
  }
  std::int64_t nanos = 0;
  if (c.lit('.')) {
    int n = 0;
    while (c.pos < text.size() && text[c.pos] >= '0' && text[c.pos] <= '9') {
      // Digits past the ninth are read but dropped; shorter fractions are padded below, so ".5"
      // becomes 500000000.
      if (n < 9) nanos = nanos * 10 + (text[c.pos] - '0');
      ++n;
      ++c.pos;
    }
    if (n == 0) return {std::nullopt, "input contains invalid characters"};
    for (int i = n; i < 9; ++i) nanos *= 10;
  }
  int offset_min = 0;
  if (c.lit_any("Zz")) {
  } else if (c.pos < text.size() && (text[c.pos] == '+' || text[c.pos] == '-')) {
    int sign = text[c.pos] == '-' ? -1 : 1;
    ++c.pos;
    int oh, om;
    if (!c.digits(2, oh) || !c.lit(':') || !c.digits(2, om)) return {std::nullopt, "input contains invalid characters"};
    if (oh > 23 || om > 59) return {std::nullopt, "input is out of range"};
    offset_min = sign * (oh * 60 + om);
  } else {
    return {std::nullopt, c.pos >= text.size() ? "premature end of input" : "input contains invalid characters"};
  }
  if (c.pos != text.size()) return {std::nullopt, "trailing input"};
  // The month is tested before days_in_month uses it. Second 60 is let through for leap seconds,
  // and 23:59:60 comes out as 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || s > 60) {
    return {std::nullopt, "input is out of range"};
  }
  sys_days day = year_month_day{year{y}, month{static_cast<unsigned>(mo)}, std::chrono::day{static_cast<unsigned>(d)}};
  // The offset is subtracted to get UTC: 12:00:00+02:00 is 10:00:00Z. Digits below a microsecond
  // are cut off.
  auto t = sys_time<microseconds>(day) + hours(h) + minutes(mi) + seconds(s) + microseconds(nanos / 1000) -
           minutes(offset_min);
  return {t, {}};
}

std::string truncate_with_ellipsis(std::string_view text, std::size_t max) {
  if (text.size() <= max) return std::string(text);
  // The dots come on top of max, so the result may be up to max + 3 bytes long.
  std::string out(text::cut_at_char_boundary(text, max));
  out += "...";
  return out;
}

}  // namespace j8::daemon::audit

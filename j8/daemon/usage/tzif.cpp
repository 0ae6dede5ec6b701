#include "j8/daemon/usage/tzif.hpp"

#include <algorithm>
#include <chrono>
#include <optional>
#include <climits>
#include <string>
#include <vector>

namespace j8::daemon::usage {

namespace {

// A POSIX time-zone rule as a zone file ends with: a standard offset and
// maybe a daylight one with the local dates and times it starts and ends.
struct PosixRule {
  struct Day {
    char kind = 'M';  // 'J': 1-365 without Feb 29; 'D': 0-365; 'M': month, week, weekday
    int n = 0, month = 0, week = 0, weekday = 0;
    std::int64_t time = 7200;  // local seconds after midnight
  };
  std::int64_t standard = 0;  // UTC offsets in seconds, east positive
  std::optional<std::int64_t> daylight;
  Day start, end;
};

class RuleParser {
 public:
  explicit RuleParser(std::string_view s) : s_(s) {}

  std::optional<PosixRule> parse() {
    PosixRule r;
    std::int64_t off = 0;
    if (!name() || !hms(24, off)) return std::nullopt;
    r.standard = -off;
    if (at_end()) return r;
    if (!name()) return std::nullopt;
    r.daylight = r.standard + 3600;
    if (!at_end() && peek() != ',') {
      if (!hms(24, off)) return std::nullopt;
      r.daylight = -off;
    }
    if (!eat(',') || !day(r.start) || !eat(',') || !day(r.end) || !at_end()) return std::nullopt;
    return r;
  }

 private:
  bool at_end() const { return i_ == s_.size(); }
  char peek() const { return at_end() ? '\0' : s_[i_]; }
  bool eat(char c) {
    if (peek() != c) return false;
    ++i_;
    return true;
  }
  static bool alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool digit(char c) { return c >= '0' && c <= '9'; }
  bool name() {
    const std::size_t from = i_;
    if (eat('<')) {
      while (!at_end() && (alpha(peek()) || digit(peek()) || peek() == '+' || peek() == '-')) ++i_;
      return i_ - from >= 4 && eat('>');
    }
    while (alpha(peek())) ++i_;
    return i_ - from >= 3;
  }
  bool number(int max, int& out) {
    if (!digit(peek())) return false;
    out = 0;
    while (digit(peek())) {
      out = out * 10 + (s_[i_++] - '0');
      if (out > max) return false;
    }
    return true;
  }
  // [+-]hh[:mm[:ss]], in seconds.
  bool hms(int max_hours, std::int64_t& out) {
    const bool negative = eat('-');
    if (!negative) eat('+');
    int h = 0, m = 0, sec = 0;
    if (!number(max_hours, h)) return false;
    if (eat(':') && (!number(59, m) || (eat(':') && !number(59, sec)))) return false;
    out = (negative ? -1 : 1) * (h * 3600LL + m * 60LL + sec);
    return true;
  }
  bool day(PosixRule::Day& d) {
    if (eat('J')) {
      d.kind = 'J';
      if (!number(365, d.n) || d.n < 1) return false;
    } else if (eat('M')) {
      d.kind = 'M';
      if (!number(12, d.month) || d.month < 1 || !eat('.') || !number(5, d.week) || d.week < 1 || !eat('.') ||
          !number(6, d.weekday))
        return false;
    } else {
      d.kind = 'D';
      if (!number(365, d.n)) return false;
    }
    // Zone files allow -167 to 167 hours here.
    return !eat('/') || hms(167, d.time);
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

using std::chrono::days;
using std::chrono::sys_days;

// The local midnight (as days since the epoch) of a rule's day in `year`.
std::int64_t rule_day(const PosixRule::Day& d, int year) {
  using namespace std::chrono;
  const std::chrono::year y{year};
  const sys_days jan1{y / January / 1};
  if (d.kind == 'J') return (jan1 + days(d.n - 1 + (y.is_leap() && d.n >= 60 ? 1 : 0))).time_since_epoch().count();
  if (d.kind == 'D') return (jan1 + days(d.n)).time_since_epoch().count();
  const month m{static_cast<unsigned>(d.month)};
  const sys_days first{y / m / 1};
  const int first_weekday = static_cast<int>(weekday(first).c_encoding());
  int day = 1 + (d.weekday - first_weekday + 7) % 7 + (d.week - 1) * 7;
  const int month_days = static_cast<int>(static_cast<unsigned>(year_month_day_last(y / m / last).day()));
  while (day > month_days) day -= 7;
  return (first + days(day - 1)).time_since_epoch().count();
}

std::int64_t rule_offset(const PosixRule& r, std::int64_t t) {
  if (!r.daylight) return r.standard;
  // The year of the instant, then the changes of the years around it: the
  // last one at or before it holds.
  const auto civil = std::chrono::year_month_day(
      std::chrono::floor<days>(std::chrono::sys_seconds(std::chrono::seconds(t + r.standard))));
  const int year = static_cast<int>(civil.year());
  std::int64_t best_time = INT64_MIN, offset = r.standard;
  for (int y = year - 1; y <= year + 1; ++y) {
    // A start is in standard time and an end in daylight time; where both
    // fall on one instant (daylight all year), the start holds.
    const std::int64_t end = rule_day(r.end, y) * 86'400 + r.end.time - *r.daylight;
    const std::int64_t start = rule_day(r.start, y) * 86'400 + r.start.time - r.standard;
    if (end <= t && end >= best_time) best_time = end, offset = r.standard;
    if (start <= t && start >= best_time) best_time = start, offset = *r.daylight;
  }
  return offset;
}

}  // namespace

class ZoneRules {
 public:
  // Instants (Unix seconds, ascending) at which the offset changes, and the
  // offset from each on.
  std::vector<std::int64_t> times;
  std::vector<std::int32_t> offsets;
  // Before the first change.
  std::int32_t initial = 0;
  // After the last change; none keeps the last offset.
  std::optional<PosixRule> rule;
};

namespace {

// Big-endian reads over the file's bytes, failing once past its end.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool take(std::size_t n, std::string_view& out) {
    if (n > b_.size() - at_) return false;
    out = b_.substr(at_, n);
    at_ += n;
    return true;
  }
  bool skip(std::uint64_t n) {
    if (n > b_.size() - at_) return false;
    at_ += n;
    return true;
  }
  std::string_view rest() const { return b_.substr(at_); }

 private:
  std::string_view b_;
  std::size_t at_ = 0;
};

std::int64_t big_endian(std::string_view s) {
  std::uint64_t v = 0;
  for (unsigned char c : s) v = v << 8 | c;
  // Sign-extend a 4-byte field.
  if (s.size() == 4 && (v & 0x80000000u)) v |= ~std::uint64_t{0xffffffffu};
  return static_cast<std::int64_t>(v);
}

struct Header {
  char version = 0;
  std::uint32_t isutcnt = 0, isstdcnt = 0, leapcnt = 0, timecnt = 0, typecnt = 0, charcnt = 0;
};

std::optional<Header> read_header(Reader& r) {
  std::string_view h;
  if (!r.take(44, h) || h.substr(0, 4) != "TZif") return std::nullopt;
  Header out;
  out.version = h[4];
  std::uint32_t* counts[] = {&out.isutcnt, &out.isstdcnt, &out.leapcnt, &out.timecnt, &out.typecnt, &out.charcnt};
  for (int i = 0; i < 6; ++i) *counts[i] = static_cast<std::uint32_t>(big_endian(h.substr(20 + 4 * i, 4)));
  if (out.typecnt == 0 || out.typecnt > 256 || (out.isutcnt != 0 && out.isutcnt != out.typecnt) ||
      (out.isstdcnt != 0 && out.isstdcnt != out.typecnt))
    return std::nullopt;
  return out;
}

// One data block: `width`-byte transition times.
bool read_block(Reader& r, const Header& h, std::size_t width, ZoneRules& z) {
  std::string_view times, indices, types;
  if (!r.take(std::size_t{h.timecnt} * width, times) || !r.take(h.timecnt, indices) ||
      !r.take(std::size_t{h.typecnt} * 6, types))
    return false;
  std::vector<std::int32_t> offsets;
  for (std::uint32_t i = 0; i < h.typecnt; ++i) {
    const std::int64_t off = big_endian(types.substr(6 * i, 4));
    if (off <= -(26 * 3600) || off >= 26 * 3600) return false;
    offsets.push_back(static_cast<std::int32_t>(off));
  }
  z.times.clear();
  z.offsets.clear();
  for (std::uint32_t i = 0; i < h.timecnt; ++i) {
    const std::int64_t t = big_endian(times.substr(width * i, width));
    const auto type = static_cast<unsigned char>(indices[i]);
    if (type >= h.typecnt || (!z.times.empty() && t <= z.times.back())) return false;
    z.times.push_back(t);
    z.offsets.push_back(offsets[type]);
  }
  z.initial = offsets[0];
  return r.skip(std::uint64_t{h.charcnt} + std::uint64_t{h.leapcnt} * (width + 4) + h.isstdcnt + h.isutcnt);
}

}  // namespace

std::shared_ptr<const ZoneRules> parse_zone_rules(std::string_view bytes) {
  Reader r(bytes);
  auto first = read_header(r);
  if (!first) return nullptr;
  auto z = std::make_shared<ZoneRules>();
  if (!read_block(r, *first, 4, *z)) return nullptr;
  if (first->version == 0) return z;
  // Version 2 on: the same data again with 8-byte times, then the rule.
  auto second = read_header(r);
  if (!second || !read_block(r, *second, 8, *z)) return nullptr;
  std::string_view rest = r.rest();
  if (rest.size() < 2 || rest.front() != '\n') return nullptr;
  auto end = rest.find('\n', 1);
  if (end == std::string_view::npos) return nullptr;
  const std::string_view rule = rest.substr(1, end - 1);
  if (!rule.empty()) {
    z->rule = RuleParser(rule).parse();
    if (!z->rule) return nullptr;
  }
  return z;
}

std::int64_t utc_offset(const ZoneRules& z, std::int64_t unix_seconds) {
  if (z.rule && (z.times.empty() || unix_seconds >= z.times.back())) return rule_offset(*z.rule, unix_seconds);
  if (z.times.empty() || unix_seconds < z.times.front()) return z.initial;
  auto it = std::upper_bound(z.times.begin(), z.times.end(), unix_seconds);
  return z.offsets[static_cast<std::size_t>(it - z.times.begin()) - 1];
}

std::int64_t local_offset(const ZoneRules& z, std::int64_t local_seconds) {
  // The offset a day before, which is the one before any change near this
  // time; it stands if the instant it gives has it.
  const std::int64_t before = utc_offset(z, local_seconds - 86'400);
  const std::int64_t at = utc_offset(z, local_seconds - before);
  if (at == before) return before;
  // After the change: the later offset, when the instant it gives has it;
  // else the time falls in a gap, which takes the offset before it.
  if (utc_offset(z, local_seconds - at) == at) return at;
  return before;
}

}  // namespace j8::daemon::usage

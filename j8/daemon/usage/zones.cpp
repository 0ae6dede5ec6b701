#include "j8/daemon/usage/zones.hpp"

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

#include <date/date.h>
#include <fmt/format.h>

#include "base/fs/state_file.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/usage/tzif.hpp"

namespace j8::daemon::usage {

namespace {

using namespace std::chrono;

constexpr std::int64_t kLatestMs = 253'402'207'200'000;
constexpr std::int64_t kEarliestMs = -62'135'596'799'999;

std::int64_t clamp(std::int64_t ms) {
  if (ms > kLatestMs) return 0;
  if (ms < kEarliestMs) return -62'135'596'800'000;
  return ms;
}

sys_seconds whole_seconds(std::int64_t ms) { return floor<seconds>(sys_time<milliseconds>(milliseconds(ms))); }

std::int64_t offset_at(const ChosenZone& z, sys_seconds s) {
  if (const int* fixed = std::get_if<int>(&z.zone)) return *fixed;
  if (const auto* tz = std::get_if<std::shared_ptr<const ZoneRules>>(&z.zone)) {
    return utc_offset(**tz, s.time_since_epoch().count());
  }
  return 0;
}

std::string offset_name(bool negative, int hours, int minutes) {
  return fmt::format("{}{:02}:{:02}", negative ? '-' : '+', hours, minutes);
}

std::optional<ChosenZone> fixed_offset(std::string_view t) {
  const bool negative = t.front() == '-';
  std::string_view rest = t.substr(1);
  std::string digits;
  if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    std::string_view after = rest.substr(colon + 1);
    if (colon < 1 || colon > 2 || after.size() != 2 || after.find(':') != std::string_view::npos) return std::nullopt;
    digits = std::string(rest.substr(0, colon)) + std::string(after);
  } else {
    digits = std::string(rest);
  }
  if (digits.empty() || digits.size() > 4) return std::nullopt;
  for (char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  int hours = 0, minutes = 0;
  if (digits.size() <= 2) {
    hours = std::stoi(digits);
  } else if (digits.size() == 3) {
    hours = digits[0] - '0';
    minutes = std::stoi(digits.substr(1));
  } else {
    hours = std::stoi(digits.substr(0, 2));
    minutes = std::stoi(digits.substr(2));
  }
  if (hours > 25 || minutes > 59) return std::nullopt;
  const int offset = (negative ? -1 : 1) * (hours * 3600 + minutes * 60);
  ChosenZone z;
  z.name = offset_name(negative && offset != 0, hours, minutes);
  if (offset != 0) z.zone = offset;
  return z;
}

bool iana_name_ok(std::string_view t) {
  if (t.empty() || t.size() > 64) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '/' || c == '_';
    if (!ok) return false;
  }
  return true;
}

ChosenZone utc() { return ChosenZone{"UTC", std::monostate{}}; }

constexpr std::string_view kZoneFolder = "/usr/share/zoneinfo/";

// The rules of a zone of the system's database, read once; null when it has
// no such zone (or its file does not read).
std::shared_ptr<const ZoneRules> system_zone(const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const ZoneRules>, std::less<>> read;
  {
    std::lock_guard lock(mu);
    if (auto it = read.find(name); it != read.end()) return it->second;
  }
  std::shared_ptr<const ZoneRules> rules;
  try {
    if (auto bytes = fs::read_state_file(std::string(kZoneFolder) + name, fs::Links::follow, 1 << 20)) {
      rules = parse_zone_rules(*bytes);
    }
  } catch (const std::exception&) {
  }
  if (!rules) return nullptr;
  std::lock_guard lock(mu);
  return read.emplace(name, rules).first->second;
}

// This machine's zone name: where /etc/localtime links into the database,
// else the name /etc/timezone holds.
std::string system_zone_name() {
  std::error_code ec;
  const std::filesystem::path link = std::filesystem::read_symlink("/etc/localtime", ec);
  if (!ec) {
    const std::string target = (std::filesystem::path("/etc") / link).lexically_normal().string();
    if (auto at = target.rfind("zoneinfo/"); at != std::string::npos) return target.substr(at + 9);
  }
  try {
    if (auto text = fs::read_state_file("/etc/timezone", fs::Links::follow, 4096)) {
      return std::string(text::trim_white_space(text->substr(0, text->find('\n'))));
    }
  } catch (const std::exception&) {
  }
  return {};
}

// A local time as an instant: a time a clock change skips moves forward by
// the gap, one that comes twice is the earlier; both by the offset before
// the change.
std::int64_t local_to_ms(const ChosenZone& z, date::local_seconds local) {
  std::int64_t offset = 0;
  if (const int* fixed = std::get_if<int>(&z.zone)) offset = *fixed;
  if (const auto* tz = std::get_if<std::shared_ptr<const ZoneRules>>(&z.zone)) {
    offset = local_offset(**tz, local.time_since_epoch().count());
  }
  return (local.time_since_epoch().count() - offset) * 1000;
}

}  // namespace

std::variant<ChosenZone, std::string> parse_time_zone(std::string_view text) {
  const std::string_view t = text::trim_white_space(text);
  if (t.empty()) return local_time_zone();
  if (t.size() <= 3) {
    std::string low(t);
    for (auto& c : low) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (low == "z" || low == "utc") return utc();
  }
  if (t.front() == '+' || t.front() == '-') {
    if (auto z = fixed_offset(t)) return *z;
  }
  if (iana_name_ok(t)) {
    if (auto rules = system_zone(std::string(t))) return ChosenZone{std::string(t), std::move(rules)};
  }
  return fmt::format("unknown time zone {}; use an IANA name such as America/New_York or an offset such as +02:00", t);
}

ChosenZone local_time_zone() {
  const std::string name = system_zone_name();
  if (iana_name_ok(name)) {
    if (auto rules = system_zone(name)) return ChosenZone{name, std::move(rules)};
  }
  return utc();
}

std::int64_t day_start_after(const ChosenZone& z, std::int64_t ms, int days) {
  const sys_seconds s = whole_seconds(clamp(ms));
  const date::local_seconds local{s.time_since_epoch() + seconds(offset_at(z, s))};
  const date::local_days day = floor<date::days>(local) + date::days(days);
  try {
    return local_to_ms(z, date::local_seconds(day));
  } catch (const std::exception&) {
    return ms;
  }
}

std::int64_t day_start_ms(const ChosenZone& z, std::int64_t ms) { return day_start_after(z, ms, 0); }

std::int64_t hour_start_ms(const ChosenZone& z, std::int64_t ms) {
  const sys_seconds s = whole_seconds(clamp(ms));
  const std::int64_t sec = s.time_since_epoch().count();
  std::int64_t rem = (sec + offset_at(z, s)) % 3600;
  if (rem < 0) rem += 3600;
  return (sec - rem) * 1000;
}

std::string format_local_time(const ChosenZone& z, std::int64_t ms) {
  const sys_seconds s = whole_seconds(clamp(ms));
  const std::int64_t offset = offset_at(z, s);
  const date::local_seconds local{s.time_since_epoch() + seconds(offset)};
  const auto day = floor<date::days>(local);
  const date::year_month_day ymd{day};
  const date::hh_mm_ss<seconds> tod{local - day};
  const std::int64_t mag = offset < 0 ? -offset : offset;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", int(ymd.year()), unsigned(ymd.month()),
                     unsigned(ymd.day()), tod.hours().count(), tod.minutes().count(), tod.seconds().count(),
                     offset_name(offset < 0, static_cast<int>(mag / 3600), static_cast<int>(mag % 3600 / 60)));
}

std::optional<std::int64_t> local_midnight(const ChosenZone& z, int year, unsigned month, unsigned day) {
  const date::year_month_day ymd{date::year(year), date::month(month), date::day(day)};
  if (!ymd.ok()) return std::nullopt;
  try {
    return local_to_ms(z, date::local_seconds(date::local_days{ymd}));
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace j8::daemon::usage

/*
 * Reads, checks and writes the usage settings. Loading is lenient and repairs or drops single bad
 * values, while merging a request body is strict and refuses the whole body at its first bad
 * member. Both hold the threshold to the same three values.
 */
#include "j8/daemon/usage/settings.hpp"

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"
#include "base/text/unicode.hpp"
#include "j8/daemon/usage/prices.hpp"

template <>
struct j8::json::Record<j8::daemon::usage::UsageSettings> {
  using T = j8::daemon::usage::UsageSettings;
  static constexpr std::string_view name = "UsageSettings";
  static constexpr auto members = std::make_tuple(
      field("threshold_pct", &T::threshold_pct, defaulted), field("will_run_out", &T::will_run_out, defaulted),
      field("notify", &T::notify, defaulted), field("price_overrides", &T::price_overrides, defaulted));
};

namespace j8::daemon::usage {

namespace bj = boost::json;

namespace {

bool threshold_ok(std::int64_t v) { return v == 70 || v == 80 || v == 90; }

// A non-negative JSON integer, whichever of Boost's two kinds holds it.
std::optional<std::int64_t> whole_number(const bj::value& v) {
  if (v.is_int64()) return v.as_int64() >= 0 ? std::optional(v.as_int64()) : std::nullopt;
  // Integers too large for a signed 64-bit value are refused rather than wrapped.
  if (v.is_uint64() && v.as_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(v.as_uint64());
  }
  return std::nullopt;
}

}  // namespace

UsageSettings UsageSettings::load(const std::filesystem::path& file) {
  UsageSettings s;
  try {
    auto text = fs::read_state_file(file);
    if (!text) return s;
    s = json::from_json<UsageSettings>(*text);
  } catch (const std::exception&) {
    return UsageSettings{};
  }
  // A bad value costs only itself: a stored threshold of 75 becomes 80 and the other settings
  // stay.
  if (!threshold_ok(s.threshold_pct)) s.threshold_pct = 80;
  for (auto it = s.price_overrides.begin(); it != s.price_overrides.end();) {
    const bool bad_name = text::trim_white_space(it->first).empty() || it->first.size() > kMaxModelKeyBytes;
    // A value returned by validate_price_override is a refusal, so the entry is dropped. erase
    // hands back the next position, which keeps the loop valid.
    it = bad_name || validate_price_override(it->second) ? s.price_overrides.erase(it) : std::next(it);
  }
  return s;
}

void UsageSettings::save(const std::filesystem::path& file) const {
  fs::write_state_file(file, json::to_json_pretty(*this) + "\n");
}

// Works on a copy, so {"notify": false, "threshold_pct": 75} changes nothing at all. Price
// overrides are not accepted here and count as an unknown setting.
std::variant<UsageSettings, std::string> UsageSettings::merge(const bj::value& body) const {
  const auto* o = body.if_object();
  if (!o) return std::string("the body must be a JSON object");
  UsageSettings next = *this;
  for (const auto& [key, v] : *o) {
    const std::string_view name = key;
    if (name == "notify" || name == "will_run_out") {
      if (!v.is_bool()) return fmt::format("{} must be true or false", name);
      (name == "notify" ? next.notify : next.will_run_out) = v.as_bool();
    } else if (name == "threshold_pct") {
      auto n = whole_number(v);
      if (!n || !threshold_ok(*n)) return std::string("threshold_pct must be 70, 80 or 90");
      next.threshold_pct = static_cast<std::uint8_t>(*n);
    } else if (name == "retention_days") {
      // Accepted at its one fixed value, so a client can send back what view() gave it.
      auto n = whole_number(v);
      if (!n || *n != kRetentionDays) return fmt::format("retention_days is fixed at {}", kRetentionDays);
    } else {
      return fmt::format("unknown setting {}", name);
    }
  }
  return next;
}

bj::value UsageSettings::view() const {
  bj::object o;
  o["threshold_pct"] = threshold_pct;
  o["will_run_out"] = will_run_out;
  o["notify"] = notify;
  o["retention_days"] = kRetentionDays;
  return o;
}

}  // namespace j8::daemon::usage

// The usage settings (alert threshold and switches, price overrides) as
// usage.json holds them. The functions keep no state; the tracker holds the
// record behind its settings lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

#include <boost/json/fwd.hpp>

#include "base/records/reply_rows.hpp"

namespace j8::daemon::usage {

inline constexpr std::string_view kUsageSettingsFile = "usage.json";
inline constexpr int kRetentionDays = 92;
inline constexpr std::size_t kMaxPriceOverrides = 500;
inline constexpr std::size_t kMaxModelKeyBytes = 200;

struct UsageSettings {
  std::uint8_t threshold_pct = 80;
  bool will_run_out = true;
  bool notify = true;
  records::PriceOverrides price_overrides;

  // Never fails: a missing, unreadable or invalid file gives the defaults.
  static UsageSettings load(const std::filesystem::path& file);
  // Through the atomic state-file write; throws its failure.
  void save(const std::filesystem::path& file) const;
  // A copy with the body's members applied, or the refusal's text.
  std::variant<UsageSettings, std::string> merge(const boost::json::value& body) const;
  // {threshold_pct, will_run_out, notify, retention_days}
  boost::json::value view() const;
};

}  // namespace j8::daemon::usage

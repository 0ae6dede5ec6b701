// Lenient readers of records inside JSON answers written by another program
// or daemon: each takes one JSON value and yields the record or nothing; a
// bad element never fails the whole answer. They copy what they keep.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

namespace j8::cli {

enum class CheckStatus : std::uint8_t { Ok, Warn, Fail, Unknown };

// One result of the doctor's checks.
struct DoctorCheck {
  std::string id;
  std::string label;
  CheckStatus status = CheckStatus::Unknown;
  std::string detail;
  std::string fix;

  static std::optional<DoctorCheck> from_json(const boost::json::value& v);
};

// The checks of a doctor report: its member "checks", element by element;
// nothing when the member is missing or not an array.
std::vector<DoctorCheck> doctor_checks_from_json(const boost::json::value& report);

// One paired client of the streaming host.
struct StreamHostClient {
  std::string uuid;
  std::string name;
  bool enabled = true;

  static std::optional<StreamHostClient> from_json(const boost::json::value& v);
};

// A LAN address of a device as the device reported it.
struct LanEntry {
  std::string ip;
  std::optional<std::string> mac;
  std::string iface;
  std::optional<std::uint8_t> prefix;  // 0..32

  static std::optional<LanEntry> from_json(const boost::json::value& v);
};

// One place part ("city", "region", "country") of a join request's origin,
// escaped for display because it comes from another machine; nothing when
// absent, not a string or empty. `requested_from` may be null.
std::optional<std::string> requested_from_part(const boost::json::object* requested_from, std::string_view name);

}  // namespace j8::cli

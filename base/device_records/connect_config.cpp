/*
 * Turns connect.json into a ConnectConfig in two stages, reading the bytes and then parsing them,
 * and gives each stage's failures their own message prefix.
 */
#include "base/device_records/connect_config.hpp"

#include <optional>

#include "base/error/error.hpp"
#include "base/fs/state_file.hpp"
#include "base/json/record.hpp"

// Must stay above load, whose from_json call needs this specialization declared first.
template <>
struct j8::json::Record<j8::device_records::ConnectConfig> {
  using C = j8::device_records::ConnectConfig;
  static constexpr std::string_view name = "ConnectConfig";
  static constexpr auto members = std::make_tuple(
      field("enabled", &C::enabled, skip_none), field("relay", &C::relay, skip_none),
      field("local_port", &C::local_port, skip_none), field("mode", &C::mode, skip_none),
      field("home_port", &C::home_port, skip_none), field("direct_port", &C::direct_port, skip_none),
      field("join_port", &C::join_port, skip_none), field("mdns", &C::mdns, skip_none),
      field("roster_max_age_s", &C::roster_max_age_s, skip_none),
      field("direct_interfaces", &C::direct_interfaces, skip_none));
};

namespace j8::device_records {

ConnectConfig ConnectConfig::load(const std::filesystem::path& data_dir) {
  std::optional<std::string> bytes;
  try {
    bytes = fs::read_state_file(data_dir / "connect.json", fs::Links::follow);
  } catch (const std::exception& e) {
    // The innermost cause: the system's error, or why the file was refused.
    throw Error("cannot read connect.json: " + error_messages(e).back());
  }
  // Only a missing file ends here; an empty one still holds a string and goes on to the parser.
  if (!bytes) return {};
  try {
    return json::from_json<ConnectConfig>(*bytes);
  } catch (const json::ReadError& e) {
    throw Error(std::string("connect.json is not valid: ") + e.what());
  }
}

std::string_view mode_text(ConnectMode m) {
  switch (m) {
    case ConnectMode::direct: return "direct";
    case ConnectMode::cloud: return "cloud";
    case ConnectMode::both: return "both";
  }
  // Reached only by a value outside the enumerators, such as static_cast<ConnectMode>(7), which
  // the switch lets through.
  return "direct";
}

}  // namespace j8::device_records

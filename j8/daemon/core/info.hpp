// GET /v1/info: what this machine is and what its daemon offers, built once
// for what it shows (caller, kill switch, uptime second, probe) and reused
// until that changes (the interface and battery probe is reused for a
// second); and the LAN interface list that Wake-on-LAN uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/device_records/machine.hpp"
#include "base/json/record.hpp"
#include "base/records/display.hpp"
#include "j8/daemon/road/caller.hpp"
#include "base/http/message.hpp"

namespace j8::daemon::state {
struct DaemonState;
}
namespace j8::daemon::screen {
class ComputerHelper;
}

namespace j8::daemon::core {

// `mac` is none when unknown or all zero; `prefix` is always given.
using device_records::LanEntry;

struct Battery {
  double percent = 0;
  bool charging = false;
};

// Computer use: whether a helper program was found at start, and the agent
// cursor's colour ("#RRGGBB") it is given; staying awake is not available.
struct ComputerUseInfo {
  bool available = false;
  std::string permission = "n/a";
  std::string screen_recording = "n/a";
  bool agent_cursor = false;
  std::optional<std::string> cursor_color;
  bool operator==(const ComputerUseInfo&) const = default;
};
struct AwakeInfo {
  bool enabled = false;
  std::string method = "none";
};

// The answer, member for member in the order it is written.
struct InfoReply {
  std::string hostname;
  std::string os;
  std::string arch;
  std::string version;
  std::optional<std::string> tailnet_ip;
  std::string mode;
  std::string approval_target;
  std::string owner;
  std::string caller;
  std::vector<LanEntry> lan;
  std::vector<std::string> capabilities;
  ComputerUseInfo computer_use;
  AwakeInfo awake;
  std::optional<Battery> battery;
  bool kill_switch = false;
  std::vector<records::DisplayInfo> displays;
  std::uint64_t uptime_s = 0;
};

// Blocking. At most 32 IPv4 LAN entries, sorted by interface then address.
std::vector<LanEntry> lan_interfaces();
// Blocking. From /sys/class/power_supply; none without a battery.
std::optional<Battery> read_battery();
bool is_virtual_interface(std::string_view name);
const std::vector<std::string>& capability_list();

std::vector<LanEntry> lan_interface_list();

// Takes the probe the first answer shows, beside the rest of the start: a
// request that comes while it runs waits for it rather than taking its own.
boost::asio::awaitable<void> take_first_info_probe(std::shared_ptr<screen::ComputerHelper> computer);

namespace detail {
// For tests: the probes taken so far.
std::uint64_t info_probes_taken();
}  // namespace detail

boost::asio::awaitable<j8::http::Response> info_handler(std::shared_ptr<state::DaemonState> state, state::Caller caller);

}  // namespace j8::daemon::core

template <>
struct j8::json::Record<j8::daemon::core::Battery> {
  using T = j8::daemon::core::Battery;
  static constexpr std::string_view name = "Battery";
  static constexpr auto members = std::make_tuple(field("percent", &T::percent), field("charging", &T::charging));
};

template <>
struct j8::json::Record<j8::daemon::core::ComputerUseInfo> {
  using T = j8::daemon::core::ComputerUseInfo;
  static constexpr std::string_view name = "ComputerUseInfo";
  static constexpr auto members =
      std::make_tuple(field("available", &T::available), field("permission", &T::permission),
                      field("screen_recording", &T::screen_recording), field("agent_cursor", &T::agent_cursor),
                      field("cursor_color", &T::cursor_color));
};

template <>
struct j8::json::Record<j8::daemon::core::AwakeInfo> {
  using T = j8::daemon::core::AwakeInfo;
  static constexpr std::string_view name = "AwakeInfo";
  static constexpr auto members = std::make_tuple(field("enabled", &T::enabled), field("method", &T::method));
};

template <>
struct j8::json::Record<j8::daemon::core::InfoReply> {
  using T = j8::daemon::core::InfoReply;
  static constexpr std::string_view name = "InfoReply";
  static constexpr auto members = std::make_tuple(
      field("hostname", &T::hostname), field("os", &T::os), field("arch", &T::arch), field("version", &T::version),
      field("tailnet_ip", &T::tailnet_ip), field("mode", &T::mode), field("approval_target", &T::approval_target),
      field("owner", &T::owner), field("caller", &T::caller), field("lan", &T::lan),
      field("capabilities", &T::capabilities), field("computer_use", &T::computer_use), field("awake", &T::awake),
      field("battery", &T::battery), field("kill_switch", &T::kill_switch), field("displays", &T::displays),
      field("uptime_s", &T::uptime_s));
};

// GET /v1/info: what this machine is and what its daemon offers, built fresh
// for every request; and the LAN interface list that Wake-on-LAN uses.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "j8/daemon/core/caller.hpp"
#include "j8/daemon/http/message.hpp"

namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

struct LanEntry {
  std::string ip;
  std::optional<std::string> mac;  // "AA:BB:CC:DD:EE:FF"; none when unknown or all zero
  std::string iface;
  unsigned prefix = 0;
};
boost::json::value lan_entry_json(const LanEntry& e);

struct Battery {
  double percent = 0;
  bool charging = false;
};

// Blocking. At most 32 IPv4 LAN entries, sorted by interface then address.
std::vector<LanEntry> lan_interfaces();
// Blocking. From /sys/class/power_supply; none without a battery.
std::optional<Battery> read_battery();
bool is_virtual_interface(std::string_view name);
const std::vector<std::string>& capability_list();

// Nothing when `text` is a MAC address, else the refusal.
std::optional<std::string> check_mac_address(std::string_view text);
std::vector<LanEntry> lan_interface_list();

boost::asio::awaitable<http::Response> info_handler(std::shared_ptr<state::DaemonState> state, state::Caller caller);

}  // namespace j8::daemon::core

// The account's computers as this computer's daemon lists them on its
// loopback dial endpoint (GET /v1/connect/devices), read in one place, and
// the page's command direct_devices.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace j8::app::bridge {

struct ConnectDevice {
  std::string id;
  std::string name;  // the first 8 characters of the id when the list has none
  std::string os;
  std::optional<std::string> policy_key;
  std::optional<std::string> lan_address;  // private IPv4, dotted
  std::optional<std::uint64_t> lan_seen_s_ago;
};

struct ConnectDevices {
  std::optional<std::string> self_id;
  std::optional<std::string> self_name;
  std::vector<ConnectDevice> devices;
};

// None unless the answer is an object with a "devices" array; entries
// without a valid id are left out.
std::optional<ConnectDevices> parse_connect_devices(const boost::json::value& v);
std::optional<ConnectDevice> parse_connect_device(const boost::json::value& v);
// 10/8, 172.16/12 or 192.168/16 in plain dotted form (no leading zeros).
std::optional<std::string> parse_private_ipv4(std::string_view text);

struct DeviceName {
  std::optional<std::string> self_id;
  std::optional<std::string> name;
};
// Both absent on any failure; the "self" entry is not searched for the name.
boost::asio::awaitable<DeviceName> connect_device_name(std::string device_id);

// The DirectDevices answer; never fails.
boost::asio::awaitable<boost::json::value> direct_devices();

}  // namespace j8::app::bridge

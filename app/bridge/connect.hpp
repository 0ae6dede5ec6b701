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
#include "app/bridge/answers.hpp"
#include <boost/json/value.hpp>

namespace j8::app::bridge {

struct DeviceName {
  std::optional<std::string> self_id;
  std::optional<std::string> name;
};
// Both absent on any failure; the "self" entry is not searched for the name.
boost::asio::awaitable<DeviceName> connect_device_name(std::string device_id);

// The DirectDevices answer; never fails.
boost::asio::awaitable<boost::json::value> direct_devices();

}  // namespace j8::app::bridge

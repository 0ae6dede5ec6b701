// The rows of a devices listing for agents: tailnet nodes and account
// devices as separate rows, each with the `device` value that route choice
// resolves without ambiguity and the route it would take.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "j8/client/routing.hpp"

namespace j8::client {

struct DeviceRow {
  std::string device, name, os;
  std::optional<bool> online;
  std::string route;
  bool bulk_files = false, is_self = false;
  std::string source;  // "tailnet" or "j8-account"
  std::optional<std::string> ip, connection, tailnet_name, device_id, note;
};

std::vector<DeviceRow> build_device_rows(const std::optional<device_records::Status>& status,
                                         const std::optional<ConnectDevices>& list);
// `online` null when absent; the other optional members left out.
boost::json::value device_row_json(const DeviceRow& r);

}  // namespace j8::client

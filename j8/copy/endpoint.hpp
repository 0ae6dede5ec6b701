// One end of a copy: a path on this machine, or a path on a device with the
// device's client.
#pragma once

#include <filesystem>
#include <string>
#include <variant>

#include "j8/client/daemon_client.hpp"

namespace j8::copy {

struct LocalEnd {
  std::filesystem::path path;
};
struct DeviceEnd {
  std::string device;
  client::DaemonClient client;
  std::string path;  // as sent to the files API
};
using CopyEndpoint = std::variant<LocalEnd, DeviceEnd>;

inline bool is_local(const CopyEndpoint& e) { return std::holds_alternative<LocalEnd>(e); }

// "mac:~/Downloads/big.iso", or the local path.
std::string format_location(const CopyEndpoint& e);
// The endpoint of `name` inside `e` (no doubled "/" on a device).
CopyEndpoint join_endpoint(const CopyEndpoint& e, const std::string& name);

}  // namespace j8::copy

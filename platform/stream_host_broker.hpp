// Where the stream host service answers the daemon: one Unix socket in the
// service's runtime folder (systemd's RuntimeDirectory=j8-stream-host).
// Both ends include this one name.
#pragma once

#include <string_view>

namespace j8::platform {

inline constexpr std::string_view stream_host_runtime_dir = "/run/j8-stream-host";
inline constexpr std::string_view stream_host_broker_socket_name = "broker.sock";

}  // namespace j8::platform

// The daemon's own log target: the lines of its start, stop and wiring.
#pragma once

#include <string_view>

namespace j8::daemon::core {

inline constexpr std::string_view kDaemon = "j8::daemon";

}  // namespace j8::daemon::core

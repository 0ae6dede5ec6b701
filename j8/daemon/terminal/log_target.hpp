// The log target the terminal code writes under.
#pragma once

#include <string_view>

namespace j8::daemon::terminal {

inline constexpr std::string_view kLog = "j8::daemon::terminal";

}  // namespace j8::daemon::terminal

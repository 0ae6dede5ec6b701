// The log target the connection code writes under; files with a narrower
// target of their own name it after what they do.
#pragma once

#include <string_view>

namespace j8::daemon::connect {

inline constexpr std::string_view kLog = "j8::daemon::connect";

}  // namespace j8::daemon::connect

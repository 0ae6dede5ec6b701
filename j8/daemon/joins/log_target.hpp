// The log target the join code writes under.
#pragma once

#include <string_view>

namespace j8::daemon::joins {

inline constexpr std::string_view kLog = "j8::daemon::join_api";

}  // namespace j8::daemon::joins

// The log channel the usage tracker writes under.
#pragma once

#include <string_view>

namespace j8::daemon::usage {

inline constexpr std::string_view kLog = "j8::daemon::usage";

}  // namespace j8::daemon::usage

// The log channels that more than one file of the machine services writes under.
#pragma once

#include <string_view>

namespace j8::daemon::machine {

inline constexpr std::string_view kCodeProxyLog = "j8::daemon::codeproxy";
inline constexpr std::string_view kUpdateLog = "j8::daemon::update";

}  // namespace j8::daemon::machine

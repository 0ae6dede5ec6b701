// The log targets that several of the security files write under.
#pragma once

#include <string_view>

namespace j8::daemon::security {

inline constexpr std::string_view kPolicyLog = "j8::daemon::policy";
inline constexpr std::string_view kIntegrityLog = "j8::daemon::integrity";

}  // namespace j8::daemon::security

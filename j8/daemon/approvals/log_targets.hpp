// The log targets that several of the approval files write under.
#pragma once

#include <string_view>

namespace j8::daemon::approvals {

inline constexpr std::string_view kAdminLog = "j8::daemon::admin";
inline constexpr std::string_view kPolicyLog = "j8::daemon::policy";

}  // namespace j8::daemon::approvals

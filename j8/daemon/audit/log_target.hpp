// The log target the audit log writes under.
#pragma once

#include <string_view>

namespace j8::daemon::audit {

inline constexpr std::string_view kTarget = "j8::daemon::audit";

}  // namespace j8::daemon::audit

// Whether a path looks like a place where credentials live, from its text
// alone. The agent kit's own deny-list; the daemon's protected-path rules are
// a different list with their own case folding.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace j8::agentkit {

// One of "credential directory", "credential file name", "credential file
// prefix", "key or certificate file", "secret-looking file name", "agent
// login store", or nothing. "/" and "\" both separate parts; a drive
// ("C:"), ".", ".." and empty parts are ignored; parts are lower-cased.
std::optional<std::string_view> secret_file_reason(std::string_view path);

}  // namespace j8::agentkit

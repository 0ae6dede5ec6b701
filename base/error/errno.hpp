// The errno of a system call that has just failed, as the error types the
// rest of the code passes on.
#pragma once

#include <string>
#include <system_error>

namespace j8 {

std::error_code last_os_error();
// Throws std::system_error of that errno, its what() prefixed by `what`.
[[noreturn]] void throw_last_errno(const std::string& what);

}  // namespace j8

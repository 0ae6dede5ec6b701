/*
 * Gives a refusal the permission_denied code and formats its text once here, so that what() only
 * returns a stored string.
 */
#include "j8/daemon/security/protected_checks.hpp"

#include <fmt/format.h>

namespace j8::daemon::security {

ProtectedPathError::ProtectedPathError(std::string_view reason)
    : std::system_error(std::make_error_code(std::errc::permission_denied)),
      text_(fmt::format("protected path: {}", reason)) {}

}  // namespace j8::daemon::security

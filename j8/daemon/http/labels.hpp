// Names chosen by users or other devices, cleaned for storage and display,
// and one-line failure texts.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {

// Drops control and invisible formatting characters, keeps at most 64
// characters, then trims white space.
std::string sanitize_label(std::string_view text);

// "(" + the first 8 hex digits of the key's SHA-256 + ")".
std::string device_tag(std::span<const std::uint8_t> key);

// The name a device is paired under on the streaming host: the cleaned name
// cut to 53 characters, a blank and the device tag.
std::string stream_client_label(std::span<const std::uint8_t> key, std::string_view name);

// Arguments that make the shell at `path` a login shell: "-l" for POSIX
// shells and fish, "-NoLogo" for PowerShell, none otherwise.
std::vector<std::string> shell_login_args(std::string_view path);

}  // namespace j8::daemon::http

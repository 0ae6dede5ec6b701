// Small byte-level text helpers of the HTTP layer.
#pragma once

#include <string>
#include <string_view>

namespace j8::daemon::http {

std::string_view trim_ascii(std::string_view s) noexcept;
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;
// %XX sequences decoded; malformed ones kept as they are. '+' is kept.
std::string percent_decode(std::string_view s);
bool valid_utf8(std::string_view s) noexcept;

}  // namespace j8::daemon::http

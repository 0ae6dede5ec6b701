// Helpers shared by the client's source files; not part of the interface.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace j8::z8uze::detail {

// A member of a JSON object as text, or nothing (absent or not a string).
std::optional<std::string> string_member(const boost::json::value& v, std::string_view key);
// A member as a signed 64-bit integer; 0 when absent, fractional or out of range.
std::int64_t i64_member(const boost::json::value& v, std::string_view key);

}  // namespace j8::z8uze::detail

// Name comparisons of route choice and device listings.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text/unicode.hpp"

namespace j8::client {

using text::unicode_lower;
// Trim Unicode white space, drop trailing dots, lower-case.
std::string tailnet_key(std::string_view name);
std::string_view drop_trailing_dots(std::string_view s);
// Both trimmed; `a` not empty; equal ignoring ASCII case.
bool account_name_eq(std::string_view a, std::string_view b);
// How many of `names` equal `name` by account name.
std::size_t count_name_matches(std::string_view name, const std::vector<std::string>& names);

}  // namespace j8::client

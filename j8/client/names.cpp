#include "j8/client/names.hpp"

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

namespace j8::client {

std::string_view drop_trailing_dots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

std::string tailnet_key(std::string_view name) {
  return unicode_lower(drop_trailing_dots(text::trim_white_space(name)));
}

bool account_name_eq(std::string_view a, std::string_view b) {
  a = text::trim_white_space(a);
  b = text::trim_white_space(b);
  if (a.empty() || a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

std::size_t count_name_matches(std::string_view name, const std::vector<std::string>& names) {
  std::size_t n = 0;
  for (const auto& other : names)
    if (account_name_eq(name, other)) ++n;
  return n;
}

}  // namespace j8::client

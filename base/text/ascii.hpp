#pragma once
// Byte-level helpers for protocol texts (headers, query strings, level
// names): only ASCII letters fold and only ASCII blanks trim; every other
// byte is taken as it is.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace j8::text {

// 0..15 for a hexadecimal digit of either case, -1 otherwise.
constexpr int hex_digit_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The blank sets trim_ascii takes off (Unicode white space is
// trim_white_space's, in unicode.hpp).
inline constexpr std::string_view kSpaceTab = " \t";          // HTTP's optional white space
inline constexpr std::string_view kLineBlanks = " \t\r\n";    // and line ends
inline constexpr std::string_view kCSpace = " \t\n\v\f\r";    // std::isspace in the C locale

// A byte of kCSpace.
constexpr bool is_c_space(char c) noexcept { return kCSpace.find(c) != std::string_view::npos; }

// Without leading and trailing bytes of `blanks`.
constexpr std::string_view trim_ascii(std::string_view s, std::string_view blanks = kLineBlanks) noexcept {
  while (!s.empty() && blanks.find(s.front()) != std::string_view::npos) s.remove_prefix(1);
  while (!s.empty() && blanks.find(s.back()) != std::string_view::npos) s.remove_suffix(1);
  return s;
}

// The text with its ASCII capitals made small; every other byte as it is.
inline std::string ascii_lowercase(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Every "%" followed by two hexadecimal digits becomes that byte; any other
// "%" stays as it is, and so does "+". The result may not be UTF-8.
std::string percent_decode(std::string_view s);

// The value of one Content-Length field, strictly: decimal digits only
// (blanks around them allowed), no sign, no other byte, nothing past 2^64-1;
// a list of equal values ("5, 5") is that value, a list of differing ones is
// refused. Every reader of the field uses this one rule: two readers that
// disagree on a body's length between a server and a forwarder are request
// smuggling.
std::optional<std::uint64_t> parse_content_length(std::string_view value);

// Whether `run` stands as consecutive components somewhere in `parts`,
// ASCII case ignored (a protected folder anywhere in a path).
bool has_component_run(const std::vector<std::string>& parts, const std::vector<std::string_view>& run);

}  // namespace j8::text

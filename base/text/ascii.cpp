#include "base/text/ascii.hpp"

namespace j8::text {

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_digit_value(s[i + 1]);
      const int lo = hex_digit_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  std::optional<std::uint64_t> agreed;
  for (;;) {
    auto comma = value.find(',');
    std::string_view item = trim_ascii(value.substr(0, comma));
    if (item.empty()) return std::nullopt;
    std::uint64_t n = 0;
    for (char c : item) {
      if (c < '0' || c > '9') return std::nullopt;
      auto d = static_cast<std::uint64_t>(c - '0');
      if (n > (UINT64_MAX - d) / 10) return std::nullopt;
      n = n * 10 + d;
    }
    if (agreed && *agreed != n) return std::nullopt;
    agreed = n;
    if (comma == std::string_view::npos) return agreed;
    value.remove_prefix(comma + 1);
  }
}

bool has_component_run(const std::vector<std::string>& parts, const std::vector<std::string_view>& run) {
  if (run.empty() || parts.size() < run.size()) return false;
  for (std::size_t i = 0; i + run.size() <= parts.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < run.size() && all; ++k) all = ascii_iequals(parts[i + k], run[k]);
    if (all) return true;
  }
  return false;
}

}  // namespace j8::text

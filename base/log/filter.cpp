#include "base/log/filter.hpp"

#include <algorithm>

namespace j8::log {
namespace {

std::string_view trim(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    const char32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::pair<std::string_view, LevelFilter> names[] = {
      {"trace", LevelFilter::trace}, {"debug", LevelFilter::debug}, {"info", LevelFilter::info},
      {"warn", LevelFilter::warn},   {"error", LevelFilter::error}, {"off", LevelFilter::off},
  };
  for (const auto& [name, level] : names)
    if (equals_ignoring_ascii_case(text, name)) return level;
  return std::nullopt;
}

bool target_matches(std::string_view prefix, std::string_view target) noexcept {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

Filter::Filter() : directives_{{"", LevelFilter::info}}, most_verbose_(LevelFilter::info) {}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter f;
  f.directives_.clear();
  f.most_verbose_ = LevelFilter::off;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view part = trim(text.substr(0, comma));
    if (!part.empty()) {
      Directive d;
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) {
        const auto level = parse_level_filter(part);
        if (!level) return std::nullopt;
        d.level = *level;
      } else {
        const std::string_view target = trim(part.substr(0, eq));
        const auto level = parse_level_filter(trim(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        d.target = std::string(target);
        d.level = *level;
      }
      f.most_verbose_ = std::min(f.most_verbose_, d.level);
      f.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (f.directives_.empty()) return std::nullopt;
  // Later directives win over equal earlier ones: reverse, then a stable sort
  // by specificity keeps that order among equals.
  std::reverse(f.directives_.begin(), f.directives_.end());
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return Filter();
  const std::string_view text(value);
  if (!valid_utf8(text)) return Filter();
  if (auto f = parse(text)) return std::move(*f);
  return Filter();
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const auto l = static_cast<unsigned char>(level);
  if (l < static_cast<unsigned char>(most_verbose_)) return false;
  for (const auto& d : directives_)
    if (target_matches(d.target, target)) return l >= static_cast<unsigned char>(d.level);
  return false;
}

}  // namespace j8::log

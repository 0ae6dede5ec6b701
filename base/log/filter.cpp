/*
 * Parses a filter text into a list of directives and decides from it whether an event passes.
 * parse() does the ordering work up front: it sorts the directives so that the first match in
 * enabled() is the deciding one, and records the most verbose level so that many events are
 * refused without a scan. from_env_value() falls back to the default filter wherever parse() gives
 * nothing.
 */
#include "base/log/filter.hpp"

#include <algorithm>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace j8::log {
namespace {

// The set has no blank and no "=", so "my target=info" is refused as a whole.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  return std::all_of(t.begin(), t.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == ':' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<LevelFilter> parse_level_filter(std::string_view text) {
  static constexpr std::pair<std::string_view, LevelFilter> names[] = {
      {"trace", LevelFilter::trace}, {"debug", LevelFilter::debug}, {"info", LevelFilter::info},
      {"warn", LevelFilter::warn},   {"error", LevelFilter::error}, {"off", LevelFilter::off},
  };
  for (const auto& [name, level] : names)
    if (text::ascii_iequals(text, name)) return level;
  return std::nullopt;
}

bool target_matches(std::string_view prefix, std::string_view target) noexcept {
  if (prefix.empty()) return true;
  if (!target.starts_with(prefix)) return false;
  // After the prefix only the end or "::" may follow, which keeps a match from ending in the
  // middle of a path segment.
  return target.size() == prefix.size() || target.substr(prefix.size()).starts_with("::");
}

Filter::Filter() : directives_{{"", LevelFilter::info}}, most_verbose_(LevelFilter::info) {}

std::optional<Filter> Filter::parse(std::string_view directives) {
  Filter f;
  f.directives_.clear();
  // Starts at off, the highest value, so that std::min below can only lower it: "warn,j8=debug"
  // takes it from 5 to 3 and then to 1.
  f.most_verbose_ = LevelFilter::off;
  while (true) {
    const auto comma = directives.find(',');
    // Without a comma the count is npos and substr takes all that is left.
    const std::string_view part = text::trim_ascii(directives.substr(0, comma));
    if (!part.empty()) {
      Directive d;
      const auto eq = part.find('=');
      // Splits at the first "=", so in "a=b=info" the level text is "b=info" and the parse fails.
      if (eq == std::string_view::npos) {
        const auto level = parse_level_filter(part);
        if (!level) return std::nullopt;
        d.level = *level;
      } else {
        const std::string_view target = text::trim_ascii(part.substr(0, eq));
        const auto level = parse_level_filter(text::trim_ascii(part.substr(eq + 1)));
        if (!level || !valid_target(target)) return std::nullopt;
        d.target = std::string(target);
        d.level = *level;
      }
      f.most_verbose_ = std::min(f.most_verbose_, d.level);
      f.directives_.push_back(std::move(d));
    }
    if (comma == std::string_view::npos) break;
    directives.remove_prefix(comma + 1);
  }
  // Reached with nothing stored for texts such as "" or " , ".
  if (f.directives_.empty()) return std::nullopt;
  // Later directives win over equal earlier ones: reverse, then a stable sort
  // by specificity keeps that order among equals.
  std::reverse(f.directives_.begin(), f.directives_.end());
  // Length is enough to rank specificity: two prefixes that match one target are prefixes of each
  // other, so the longer is the narrower. The empty target sorts last and acts as the fallback.
  std::stable_sort(f.directives_.begin(), f.directives_.end(),
                   [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
  return f;
}

Filter Filter::from_env_value(const char* value) {
  if (value == nullptr) return Filter();
  const std::string_view raw(value);
  if (!text::is_valid_utf8(raw)) return Filter();
  if (auto f = parse(raw)) return std::move(*f);
  return Filter();
}

bool Filter::enabled(Level level, std::string_view target) const noexcept {
  const auto l = static_cast<unsigned char>(level);
  if (l < static_cast<unsigned char>(most_verbose_)) return false;
  // The loop returns at the first match even when that refuses the event, so a broader directive
  // cannot let it back in.
  for (const auto& d : directives_)
    if (target_matches(d.target, target)) return l >= static_cast<unsigned char>(d.level);
  return false;
}

}  // namespace j8::log

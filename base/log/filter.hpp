// The log filter: which events pass, by level and target.
//
// Syntax (the value of J8_LOG): directives separated by commas. A directive is
// a level alone ("info"), which applies to every target, or "target=level",
// which applies to that module path and the paths below it ("j8::daemon"
// covers "j8::daemon::connect" but not "j8::daemonx"). Levels are trace,
// debug, info, warn, error and off, in any case. Blanks around directives and
// around "=" are allowed, empty directives are skipped. The most specific
// matching directive decides; of equal ones the last given. An event that no
// directive matches does not pass.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.hpp"

namespace j8::log {

// A level threshold; off lets nothing pass.
enum class LevelFilter : unsigned char { trace = 0, debug = 1, info = 2, warn = 3, error = 4, off = 5 };

std::optional<LevelFilter> parse_level_filter(std::string_view text);

class Filter {
 public:
  // The default filter, "info".
  Filter();

  // nullopt when the text does not parse.
  static std::optional<Filter> parse(std::string_view text);

  // The filter for the environment variable's value: the parsed value, or
  // "info" when it is unset, empty, not valid UTF-8 or does not parse.
  static Filter from_env_value(const char* value);

  bool enabled(Level level, std::string_view target) const noexcept;

 private:
  struct Directive {
    std::string target;  // empty: every target
    LevelFilter level;
  };
  // Most specific first; of equal targets the one given last comes first.
  std::vector<Directive> directives_;
  // The most verbose level of any directive, for a fast refusal.
  LevelFilter most_verbose_ = LevelFilter::off;
};

// True when target is prefix or a module path below it.
bool target_matches(std::string_view prefix, std::string_view target) noexcept;

}  // namespace j8::log

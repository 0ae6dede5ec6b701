#include "base/log/filter.hpp"

#include <gtest/gtest.h>

using j8::log::Filter;
using j8::log::Level;

namespace {

TEST(Filter, ValuesThatDoNotParse) {
  const char* cases[] = {
      "",        " ",       ",",        "verbose",      "warning",      "j8::daemon",  "=debug",
      "j8=",     "j8=loud", "a=b=info", "j8 x=debug",   "j8[span]=info", "info;debug", "5",
      "info,,bogus",
  };
  for (const char* text : cases) EXPECT_FALSE(Filter::parse(text).has_value()) << '"' << text << '"';
}

struct Probe {
  Level level;
  const char* target;
  bool passes;
};

struct FilterCase {
  const char* value;  // nullptr: variable unset
  std::vector<Probe> probes;
};

TEST(Filter, WhichEventsPass) {
  const FilterCase cases[] = {
      // Unset, empty, unparsable and invalid UTF-8 values all mean "info".
      {nullptr, {{Level::info, "j8", true}, {Level::debug, "j8", false}, {Level::error, "x", true}}},
      {"", {{Level::info, "j8", true}, {Level::debug, "j8", false}}},
      {"debug,nonsense", {{Level::info, "j8", true}, {Level::debug, "j8", false}}},
      {"\xff\xfe", {{Level::info, "j8", true}, {Level::debug, "j8", false}}},
      {"j8=\xc3\x28", {{Level::info, "j8", true}, {Level::debug, "j8", false}}},
      // Levels alone, in any case and with blanks.
      {"trace", {{Level::trace, "any::thing", true}}},
      {" DEBUG ", {{Level::debug, "j8", true}, {Level::trace, "j8", false}}},
      {"Warn", {{Level::info, "j8", false}, {Level::warn, "j8", true}, {Level::error, "j8", true}}},
      {"error", {{Level::warn, "j8", false}, {Level::error, "j8", true}}},
      {"off", {{Level::error, "j8", false}}},
      // A target directive covers the paths below it, not names that merely start alike.
      {"j8::daemon=debug",
       {{Level::debug, "j8::daemon", true},
        {Level::debug, "j8::daemon::connect", true},
        {Level::error, "j8::daemonx", false},
        {Level::error, "j8", false},
        {Level::error, "other", false}}},
      // The most specific directive wins, wherever it stands in the list.
      {"warn,j8::daemon=debug,j8::daemon::connect=error",
       {{Level::info, "j8::cli", false},
        {Level::warn, "j8::cli", true},
        {Level::debug, "j8::daemon::files", true},
        {Level::trace, "j8::daemon::files", false},
        {Level::warn, "j8::daemon::connect", false},
        {Level::error, "j8::daemon::connect::relay", true}}},
      {"j8::daemon::connect=error , j8::daemon = debug ,warn",
       {{Level::debug, "j8::daemon::files", true}, {Level::warn, "j8::daemon::connect::mux", false}}},
      {"j8=off,info", {{Level::error, "j8::daemon", false}, {Level::info, "hyper", true}}},
      // Of two equal directives the later holds.
      {"j8=trace,j8=error", {{Level::warn, "j8::x", false}}},
      {"debug,info", {{Level::debug, "j8", false}}},
      // Empty directives are skipped.
      {"info,,j8=debug,", {{Level::debug, "j8", true}, {Level::debug, "x", false}}},
  };
  for (const auto& c : cases) {
    const Filter f = Filter::from_env_value(c.value);
    for (const auto& p : c.probes)
      EXPECT_EQ(f.enabled(p.level, p.target), p.passes)
          << "filter " << (c.value ? c.value : "(unset)") << ", level " << int(p.level) << ", target " << p.target;
  }
}

}  // namespace

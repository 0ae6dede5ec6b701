/*
 * Runs sanitize_label over a table of names that covers which characters are dropped, the cut at
 * 64 characters and the trim that follows it.
 */
#include "base/text/label.hpp"

#include <gtest/gtest.h>

#include <string>

using j8::text::sanitize_label;

namespace {

// Gives an empty string when n is zero or less.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

struct LabelCase {
  const char* what;
  std::string in;
  std::string out;
};

TEST(SanitizeLabel, Cases) {
  // Two rows pin the order of steps. Sixty letters, ten U+200B and "bcdef" end in "bcde", because
  // the dropped characters use up none of the 64 places. Ten letters and 54 blanks fill all 64, so
  // "zzz" is never reached and the trim leaves ten; trimming first would leave the blanks at the
  // end. U+2065 stays because it falls in the gap between two dropped ranges.
  const LabelCase cases[] = {
      {"empty", "", ""},
      {"plain name", "Anna's laptop", "Anna's laptop"},
      {"right-to-left override in the middle", "lap\u202etop", "laptop"},
      {"blanks at both ends", "  laptop \t", "laptop"},
      {"Unicode blanks at both ends", "\u3000\u00a0laptop\u2003", "laptop"},
      {"only tabs and line feeds", "\t\n\t\r\n", ""},
      {"only invisible characters and blanks", "\u200b \ufeff \u2066", ""},
      {"inner blanks kept", "my  big\u00a0box", "my  big\u00a0box"},
      {"every dropped kind",
       "a\x01\x7f\u0085\u00ad\u061c\u180e\u200b\u200c\u200d\u200e\u200f\u202a\u202b\u202c\u202d"
       "\u202e\u2060\u2061\u2062\u2063\u2064\u2066\u2067\u2068\u2069\u206a\u206f\ufeff\ufff9"
       "\ufffa\ufffbb",
       "ab"},
      {"characters outside the dropped list stay", "a\u2065\ufe0f\U000E0041\u3164b",
       "a\u2065\ufe0f\U000E0041\u3164b"},
      {"100 letters give the first 64", repeat("x", 100), repeat("x", 64)},
      {"64 characters, not bytes", repeat("\u00e9", 70), repeat("\u00e9", 64)},
      {"four-byte characters", repeat("\U0001F600", 65), repeat("\U0001F600", 64)},
      {"dropped characters do not count",
       repeat("a", 60) + repeat("\u200b", 10) + "bcdef", repeat("a", 60) + "bcde"},
      {"cut before trim", repeat("a", 10) + repeat(" ", 54) + "zzz", repeat("a", 10)},
      {"invalid UTF-8 kept as U+FFFD", "a\xff" "b", "a\ufffdb"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sanitize_label(c.in), c.out) << c.what;
  }
}

}  // namespace

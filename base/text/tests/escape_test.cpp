/*
 * Tests the escaping in three ways: a table of inputs with exact outputs, a walk over each range
 * of the fixed set and its neighbours, and a single text holding every Unicode scalar value. The
 * ranges are spelled out again here instead of being read from the implementation, so a change to
 * the set has to be made in both places.
 */
#include "base/text/escape.hpp"
#include "base/text/utf8.hpp"

#include <gtest/gtest.h>

#include <string>

using j8::text::escape_untrusted;
using j8::text::is_invisible_or_deceptive;

namespace {

// `what` names the row in a failure message, since many inputs are invisible when printed.
struct Case {
  const char* what;
  std::string in;
  std::string out;
};

// U+0301, a combining mark outside the fixed set, so it counts towards a run. Being a std::string,
// it can be joined to literals with +.
const std::string kAcute = "\u0301";

// The mark rows follow one counter. Two accents bring it to 2; an escaped U+200B leaves it alone,
// so the next two accents take it to 3, where it stays, and both are escaped. Only an unescaped
// character that is not a mark sets it back to 0.
TEST(EscapeUntrusted, Cases) {
  // Texts with a NUL inside need an explicit length, or they would end there. Literals such as
  // "a\xff" "b" are split because a hex escape takes in every hex digit that follows. A truncated
  // e2 82 gives one U+FFFD, but ed a0 80 gives three, as a0 cannot follow ed.
  const Case cases[] = {
      {"empty", "", ""},
      {"plain ASCII", "Hello, world! 0-9 ~{}[]", "Hello, world! 0-9 ~{}[]"},
      {"letters of other scripts and emoji", "Grüße 日本語 한국어 Ελληνικά 😀👍🏽",
       "Grüße 日本語 한국어 Ελληνικά 😀👍🏽"},
      {"tab", "a\tb", "a\\u{9}b"},
      {"line feed and carriage return", "a\nb\r", "a\\u{a}b\\u{d}"},
      {"NUL and escape", std::string("\0\x1b[31m", 6), "\\u{0}\\u{1b}[31m"},
      {"delete and C1", "\x7f\u0085\u009b", "\\u{7f}\\u{85}\\u{9b}"},
      {"zero width space", "a\u200bb", "a\\u{200b}b"},
      {"right-to-left override", "abc\u202edef", "abc\\u{202e}def"},
      {"left-to-right isolate", "\u2066x\u2069", "\\u{2066}x\\u{2069}"},
      {"byte order mark and soft hyphen", "\ufeffa\u00adb", "\\u{feff}a\\u{ad}b"},
      {"Hangul filler (a letter)", "\u3164", "\\u{3164}"},
      {"Braille blank (a symbol)", "\u2800", "\\u{2800}"},
      {"variation selector", "\u2764\ufe0f", "\u2764\\u{fe0f}"},
      {"tag characters", "\U000E0001\U000E0041", "\\u{e0001}\\u{e0041}"},
      {"unassigned in the tag block", "\U000E0080\U000E00FF", "\\u{e0080}\\u{e00ff}"},
      {"unassigned elsewhere", "\u0378\U0003FFFF\U0010FFFF", "\\u{378}\\u{3ffff}\\u{10ffff}"},
      {"noncharacter", "\uFDD0", "\\u{fdd0}"},
      {"private use", "\ue000\U000F0000", "\\u{e000}\\u{f0000}"},
      {"format character outside the fixed set", "\u0600\U000110BD", "\\u{600}\\u{110bd}"},
      {"ideographic space (Zs) kept", "a\u3000b\u00a0c", "a\u3000b\u00a0c"},
      {"two marks kept", "e" + kAcute + kAcute, "e" + kAcute + kAcute},
      {"third mark escaped", "e" + kAcute + kAcute + kAcute, "e" + kAcute + kAcute + "\\u{301}"},
      {"fourth mark escaped", "e" + kAcute + kAcute + kAcute + kAcute,
       "e" + kAcute + kAcute + "\\u{301}\\u{301}"},
      {"marks across an escaped character count together",
       "e" + kAcute + kAcute + "\u200b" + kAcute + kAcute,
       "e" + kAcute + kAcute + "\\u{200b}\\u{301}\\u{301}"},
      {"marks across a control count together", "e" + kAcute + "\t" + kAcute + kAcute,
       "e" + kAcute + "\\u{9}" + kAcute + "\\u{301}"},
      {"text starting with marks", kAcute + kAcute + kAcute + "a", kAcute + kAcute + "\\u{301}a"},
      {"a letter ends the run", "a" + kAcute + kAcute + "b" + kAcute + kAcute,
       "a" + kAcute + kAcute + "b" + kAcute + kAcute},
      {"spacing and enclosing marks count", "\u0915\u093e\u20dd\u0903",
       "\u0915\u093e\u20dd\\u{903}"},
      {"mark in the fixed set is not counted", "a" + kAcute + "\u034f" + kAcute,
       "a" + kAcute + "\\u{34f}" + kAcute},
      {"Khmer inherent vowel (a mark) escaped", "\u17b4", "\\u{17b4}"},
      {"invalid UTF-8 becomes U+FFFD", "a\xff" "b\xe2\x82" "c\xed\xa0\x80",
       "a\ufffdb\ufffdc\ufffd\ufffd\ufffd"},
      {"truncated sequence at the end", "ok\xf0\x9f\x98", "ok\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escape_untrusted(c.in), c.out) << c.what;
  }
}

TEST(EscapeUntrusted, EveryCharacterOfTheFixedSetIsEscaped) {
  const std::pair<char32_t, char32_t> ranges[] = {
      {0x7f, 0x9f},       {0xad, 0xad},       {0x34f, 0x34f},   {0x61c, 0x61c},
      {0x115f, 0x1160},   {0x17b4, 0x17b5},   {0x180b, 0x180f}, {0x200b, 0x200f},
      {0x2028, 0x202e},   {0x2060, 0x206f},   {0x2800, 0x2800}, {0x3164, 0x3164},
      {0xfe00, 0xfe0f},   {0xfeff, 0xfeff},   {0xffa0, 0xffa0}, {0xfff0, 0xfffb},
      {0x1bca0, 0x1bca3}, {0x1d173, 0x1d17a}, {0xe0000, 0xe0fff},
  };
  for (auto [first, last] : ranges) {
    // The neighbours on both sides must be outside the set, which works only while no two ranges
    // touch; ranges that become adjacent have to be merged here.
    EXPECT_FALSE(is_invisible_or_deceptive(first - 1)) << std::hex << first - 1;
    EXPECT_FALSE(is_invisible_or_deceptive(last + 1)) << std::hex << last + 1;
    for (char32_t cp = first; cp <= last; ++cp) {
      // ASSERT stops at the first miss; the last range alone has 4096 characters.
      ASSERT_TRUE(is_invisible_or_deceptive(cp)) << std::hex << static_cast<unsigned>(cp);
    }
  }
  EXPECT_FALSE(is_invisible_or_deceptive(U'a'));
}

TEST(EscapeUntrusted, OutputHasNoControlOrFormatCharacterLeft) {
  // Every scalar value in one text.
  std::string all;
  for (char32_t cp = 0; cp < 0x110000; ++cp) {
    // Surrogates are not scalar values and have no valid UTF-8 form.
    if (cp < 0xd800 || cp > 0xdfff) j8::text::append_utf8(all, cp);
  }
  const std::string out = escape_untrusted(all);
  // Samples of a control, a bidi override, a zero-width and a tag character, none of which may
  // survive raw.
  EXPECT_EQ(out.find('\n'), std::string::npos);
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  EXPECT_EQ(out.find("\u202e"), std::string::npos);
  EXPECT_EQ(out.find("\u200b"), std::string::npos);
  EXPECT_EQ(out.find("\U000E0041"), std::string::npos);
  // Shows that the tag character was written out as an escape and not merely dropped.
  EXPECT_NE(out.find("\\u{e0041}"), std::string::npos);
}

}  // namespace

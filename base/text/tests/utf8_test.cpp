/*
 * Checks the UTF-8 functions against two independent references: Python's decoder for lossy
 * decoding, counting and validity, and a plain forward walk for character boundaries. Both checks
 * draw on one shared set of malformed and random byte strings. Encoding, cutting, truncation and
 * prefixes are checked against small tables of expected results.
 */
#include "base/text/utf8.hpp"

#include "python_peer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

using namespace j8::text;

namespace {

using j8::text::testing::to_hex;

// Byte strings that stress the decoder: random bytes drawn mostly from lead
// and continuation bytes, plus the classic malformed forms.
std::vector<std::string> samples() {
  std::vector<std::string> out = {
      "",
      "plain",
      "\xc0\xaf",              // overlong slash
      "\xe0\x80\xaf",          // overlong
      "\xed\xa0\x80",          // surrogate
      "\xf4\x90\x80\x80",      // above U+10FFFF
      "\xf5\x80",              // never a lead byte
      "\xe2\x82",              // cut short
      "\xf0\x9f\x98",          // cut short
      "\x80\xbf\x80",          // stray continuation bytes
      "\xe2\x82\x41",          // broken by ASCII
      "\xf0\x9f\x98\x80\xf0",  // good then cut
  };
  // The fixed seed makes each call return the same strings, so a failure can be repeated.
  std::mt19937 rng(20240607);
  // The values sit at the edges of the second-byte ranges: 0x8f and 0x90 part what may follow 0xf4
  // and 0xf0, 0x9f and 0xa0 what may follow 0xed and 0xe0.
  const unsigned char pool[] = {0x41, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf,
                                0xe0, 0xe1, 0xed, 0xee, 0xef, 0xf0, 0xf3, 0xf4, 0xf5, 0xff};
  for (int i = 0; i < 3000; ++i) {
    std::string s(rng() % 12, '\0');
    for (char& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
    out.push_back(s);
  }
  // Runs of ASCII around the bytes above, long enough to be read a word at
  // a time.
  for (int i = 0; i < 500; ++i) {
    std::string s;
    const std::size_t n = rng() % 48;
    // The last run may overshoot n, by up to 15 bytes; n is only where appending stops.
    while (s.size() < n) {
      if (rng() % 3 != 0) {
        s.append(rng() % 17, 'a');
      } else {
        s += static_cast<char>(pool[rng() % sizeof pool]);
      }
    }
    out.push_back(s);
  }
  return out;
}

TEST(Utf8, LossyDecodingAgreesWithPython) {
  const auto inputs = samples();
  // Python answers one line per input, in input order. An empty result is printed as "-", since >>
  // would skip an empty field and read the count as the hex.
  const std::string expected = j8::text::testing::run_python_on_hex_lines(
      "import sys\n"
      "for line in sys.stdin:\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    t = b.decode(\"utf-8\", \"replace\")\n"
      "    print(t.encode(\"utf-8\").hex() or \"-\", len(t), int(t.encode(\"utf-8\") == b))\n",
      inputs, "utf8_samples.txt");
  std::istringstream lines(expected);
  for (const auto& s : inputs) {
    std::string hex;
    std::size_t chars = 0;
    int valid = 0;
    ASSERT_TRUE(lines >> hex >> chars >> valid);
    if (hex == "-") hex.clear();
    const std::string got = to_valid_utf8(s);
    ASSERT_EQ(to_hex(got), hex) << to_hex(s);
    ASSERT_EQ(count_chars(s), chars) << to_hex(s);
    ASSERT_EQ(is_valid_utf8(s), valid == 1) << to_hex(s);
    // Decoding to code points and encoding again must give the same bytes as the direct repair,
    // which copies valid stretches whole.
    ASSERT_EQ(encode_utf8(decode_utf8(s)), got) << to_hex(s);
  }
}

// The boundary must be the end of the last whole character (or replaced
// piece) that fits: found by walking forward from the start.
std::size_t boundary_by_walking(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t next = pos;
    decode_utf8_at(text, next);
    if (next > limit) break;
    pos = next;
  }
  return pos;
}

TEST(Utf8, FloorCharBoundaryMatchesAForwardWalk) {
  for (const auto& s : samples()) {
    // Going one past the size also covers the clamp to text.size().
    for (std::size_t limit = 0; limit <= s.size() + 1; ++limit) {
      ASSERT_EQ(floor_char_boundary(s, limit), boundary_by_walking(s, limit))
          << to_hex(s) << " at " << limit;
    }
  }
}

TEST(Utf8, AppendUtf8) {
  // The valid values stand at the edges of the encoded lengths: 0x7ff is the last to take two
  // bytes, 0x800 the first to take three.
  const std::pair<char32_t, const char*> cases[] = {
      {0x24, "\x24"},          {0x7ff, "\xdf\xbf"},           {0x800, "\xe0\xa0\x80"},
      {0xffff, "\xef\xbf\xbf"}, {0x10000, "\xf0\x90\x80\x80"}, {0x10ffff, "\xf4\x8f\xbf\xbf"},
      {0xd800, "\xef\xbf\xbd"}, {0x110000, "\xef\xbf\xbd"},
  };
  for (auto [cp, bytes] : cases) {
    std::string out;
    append_utf8(out, cp);
    EXPECT_EQ(out, bytes) << std::hex << static_cast<unsigned>(cp);
  }
}

struct CutCase {
  std::string in;
  std::size_t limit;
  std::string out;
};

TEST(Utf8, CutAndTruncate) {
  const std::string euro = "\u20ac";  // three bytes
  const CutCase cuts[] = {
      {"abc", 5, "abc"},
      {"abc", 3, "abc"},
      {"abc", 2, "ab"},
      {"a" + euro, 3, "a"},
      {"a" + euro, 4, "a" + euro},
      {euro + euro, 5, euro},
      {"\U0001F600", 3, ""},
  };
  for (const auto& c : cuts) {
    EXPECT_EQ(cut_at_char_boundary(c.in, c.limit), c.out) << c.in << " " << c.limit;
  }

  // N counts from the cut, not from the limit: "a€b" has 5 bytes, limit 2 falls inside the euro
  // sign, so 1 byte is kept and 4 are reported.
  const CutCase notes[] = {
      {"short", 5, "short"},
      {"longer", 4, "long\u2026 [2 more bytes not shown]"},
      {"a" + euro + "b", 2, "a\u2026 [4 more bytes not shown]"},
      {"", 0, ""},
  };
  for (const auto& c : notes) {
    EXPECT_EQ(truncate_with_note(c.in, c.limit), c.out) << c.in << " " << c.limit;
  }
}

TEST(Utf8, FirstChars) {
  EXPECT_EQ(first_chars("h\u00e9llo", 2), "h\u00e9");
  EXPECT_EQ(first_chars("\U0001F600\U0001F600", 1), "\U0001F600");
  EXPECT_EQ(first_chars("ab", 5), "ab");
  // Each bad byte counts as one character but is returned unreplaced. The literal is split because
  // \xfe would otherwise take the "a" as another hex digit.
  EXPECT_EQ(first_chars("\xff\xfe" "a", 2), "\xff\xfe");
}

}  // namespace

#include "base/text/unicode.hpp"

#include "python_peer.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

using j8::text::GeneralCategory;
using j8::text::general_category;
using j8::text::is_grapheme_extend;
using j8::text::trim_white_space;

namespace {

// The two-letter abbreviation Python and UnicodeData.txt print ("Lu", "Cn", ...).
std::string_view category_abbreviation(GeneralCategory c) {
  static constexpr std::string_view kNames[] = {
      "Cn", "Lu", "Ll", "Lt", "Lm", "Lo", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Pc", "Pd", "Ps",
      "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So", "Zs", "Zl", "Zp", "Cc", "Cf", "Cs", "Co",
  };
  const auto i = static_cast<std::size_t>(c);
  return i < std::size(kNames) ? kNames[i] : "Cn";
}

// Python's own database is older than 16.0. Code points it knows as assigned
// must have the same category here, except for those that later versions
// changed.
bool changed_after_python(char32_t cp) {
  return cp == 0x1171e;  // Ahom consonant sign medial ra: Mn, later Mc
}

TEST(UnicodeTable, AgreesWithPythonOnEveryCodePointAssignedThere) {
  // One line per run of equal categories: "<first hex> <category>".
  const std::string runs = j8::text::testing::run_python(
      "import unicodedata as u\n"
      "prev = None\n"
      "for cp in range(0x110000):\n"
      "    c = u.category(chr(cp))\n"
      "    if c != prev:\n"
      "        print(\"%x %s\" % (cp, c))\n"
      "        prev = c\n");
  std::istringstream in(runs);
  std::string hex, category;
  std::vector<std::pair<char32_t, std::string>> starts;
  while (in >> hex >> category) starts.emplace_back(std::stoul(hex, nullptr, 16), category);
  ASSERT_GT(starts.size(), 1000u);
  starts.emplace_back(0x110000, "");
  int compared = 0;
  for (std::size_t i = 0; i + 1 < starts.size(); ++i) {
    if (starts[i].second == "Cn") continue;
    for (char32_t cp = starts[i].first; cp < starts[i + 1].first; ++cp) {
      if (changed_after_python(cp)) continue;
      ASSERT_EQ(category_abbreviation(general_category(cp)), starts[i].second)
          << "U+" << std::hex << static_cast<unsigned>(cp);
      ++compared;
    }
  }
  EXPECT_GT(compared, 280000);
}

struct CategoryCase {
  char32_t cp;
  const char* category;
};

TEST(UnicodeTable, KnownValues) {
  const CategoryCase cases[] = {
      {0x0000, "Cc"},  {0x0041, "Lu"},  {0x00e9, "Ll"},   {0x0301, "Mn"},   {0x0903, "Mc"},
      {0x20dd, "Me"},  {0x00ad, "Cf"},  {0x2028, "Zl"},   {0x2029, "Zp"},   {0x3000, "Zs"},
      {0xd800, "Cs"},  {0xdfff, "Cs"},  {0xe000, "Co"},   {0x10fffd, "Co"}, {0x0378, "Cn"},
      {0xfffe, "Cn"},  {0x3164, "Lo"},  {0x2800, "So"},   {0x1f600, "So"},  {0xe0001, "Cf"},
      {0xe0080, "Cn"}, {0xe0100, "Mn"},
      // Assigned in Unicode 15.0 or 16.0, unknown to Python's database here.
      {0x1e4d0, "Lo"},  // Nag Mundari, 15.0
      {0x0cf3, "Mc"},   // Kannada sign combining anusvara above right, 15.0
      {0x1fae9, "So"},  // face with bags under eyes, 16.0
      {0x16100, "Lo"},  // Gurung Khema, 16.0
      {0x1c89, "Lu"},   // Cyrillic capital letter tje, 16.0
      {0x1171e, "Mc"},  // was Mn
      {0x10d69, "Mn"},  // Garay vowel sign, 16.0
      {0x110000, "Cn"}, {0xffffffff, "Cn"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(category_abbreviation(general_category(c.cp)), c.category)
        << "U+" << std::hex << static_cast<unsigned>(c.cp);
  }
}

TEST(UnicodeTable, GraphemeExtend) {
  const std::pair<char32_t, bool> cases[] = {
      {0x0301, true},  {0x20dd, true},  {0x200c, true},  {0xff9e, true},   {0xe0020, true},
      {0x09be, true},  {0x093e, false}, {0x0903, false}, {0x0041, false},  {0x200d, false},
      {0x1f3fb, false}, {0xfe0f, true},  {0x110000, false},
  };
  for (auto [cp, expected] : cases) {
    EXPECT_EQ(is_grapheme_extend(cp), expected) << "U+" << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(TrimWhiteSpace, Cases) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"   ", ""},
      {" a b ", "a b"},
      {"\t\n\v\f\r a \u0085", "a"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000x\u3000", "x"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is not White_Space
      {"\xff ", "\xff"},
      {" \xe3\x80", "\xe3\x80"},  // a cut U+3000 is not a blank
  };
  for (const auto& [in, out] : cases) {
    EXPECT_EQ(trim_white_space(in), out) << in;
  }
}

}  // namespace

#include "base/text/ascii.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

namespace {

using j8::text::ascii_iequals;
using j8::text::ascii_lowercase;
using j8::text::hex_digit_value;
using j8::text::percent_decode;
using j8::text::trim_ascii;

TEST(Ascii, PercentDecode) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""},
      {"a%20b", "a b"},
      {"%2f%2F", "//"},
      {"a+b%2B", "a+b+"},  // "+" is not a blank here
      {"%C3%A9", "\u00e9"},
      {"%FF", "\xff"},  // bytes, whether or not they are UTF-8
      {"%00", std::string(1, '\0')},
      {"%zz%4", "%zz%4"},  // malformed escapes stay
      {"%%41", "%A"},
      {"100%", "100%"},
      {"%4", "%4"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
}

TEST(Ascii, CaseTrimAndHexDigits) {
  EXPECT_TRUE(ascii_iequals("WebSocket", "websocket"));
  EXPECT_TRUE(ascii_iequals("", ""));
  EXPECT_FALSE(ascii_iequals("websocket", "websockets"));
  EXPECT_FALSE(ascii_iequals("\u00c9", "\u00e9"));  // only ASCII letters fold
  EXPECT_FALSE(ascii_iequals("[", "{"));            // 0x5b and 0x7b differ by the case bit
  EXPECT_EQ(trim_ascii(" \t\r\nx y\n "), "x y");
  EXPECT_EQ(trim_ascii("\f x\v"), "\f x\v");  // form feed and vertical tab are not trimmed
  EXPECT_EQ(trim_ascii(" \t "), "");
  EXPECT_EQ(hex_digit_value('0'), 0);
  EXPECT_EQ(hex_digit_value('9'), 9);
  EXPECT_EQ(hex_digit_value('a'), 10);
  EXPECT_EQ(hex_digit_value('F'), 15);
  EXPECT_EQ(hex_digit_value('g'), -1);
  EXPECT_EQ(hex_digit_value('/'), -1);
  EXPECT_EQ(ascii_lowercase("Content-TYPE \u00c9Z["), "content-type \u00c9z[");  // only ASCII letters fold
}

// Each blank set takes off its own bytes and no others, at both ends only.
TEST(Ascii, TrimBlankSets) {
  struct Case {
    std::string_view blanks;
    std::string_view in;
    std::string_view out;
  };
  using j8::text::kCSpace;
  using j8::text::kLineBlanks;
  using j8::text::kSpaceTab;
  const Case cases[] = {
      {kSpaceTab, " \t a b\t ", "a b"},
      {kSpaceTab, "\r\n a \n", "\r\n a \n"},
      {kLineBlanks, "\r\n a\t\n", "a"},
      {kLineBlanks, "\f a \v", "\f a \v"},
      {kCSpace, "\f\v\r\n\t a b \f\v", "a b"},
      {kCSpace, "\xc2\xa0" "a\x85", "\xc2\xa0" "a\x85"},  // bytes past ASCII stay
      {kCSpace, std::string_view("\0a", 2), std::string_view("\0a", 2)},
      {kCSpace, " \t\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(trim_ascii(c.in, c.blanks), c.out) << c.in;
}

// Every byte against the C library's own answer in the C locale.
TEST(Ascii, CSpaceIsTheCLocalesIsspace) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    EXPECT_EQ(j8::text::is_c_space(c), std::isspace(static_cast<unsigned char>(c)) != 0) << b;
  }
}

}  // namespace

// One strict reading of Content-Length for every reader: what one accepts,
// all accept, with the same number.
TEST(Ascii, ContentLengthIsDigitsOnly) {
  struct Case {
    std::string_view value;
    std::optional<std::uint64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"5", 5},
      {" 5\t", 5},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"5, 5", 5},
      {"5,5,5", 5},
      {"5, 6", std::nullopt},
      {"5,", std::nullopt},
      {",5", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"+5", std::nullopt},
      {"-5", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
      {"5 5", std::nullopt},
      {"1e3", std::nullopt},
      {"5.0", std::nullopt},
      {"\xd9\xa5", std::nullopt},  // a digit of another script
  };
  for (const auto& c : cases) EXPECT_EQ(j8::text::parse_content_length(c.value), c.want) << '"' << c.value << '"';
}

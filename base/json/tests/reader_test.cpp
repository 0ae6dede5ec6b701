#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "base/json/record.hpp"
#include "base/json/tests/test_records.hpp"

namespace {

namespace js = j8::json;

std::string parse_outcome(std::string_view text) {
  try {
    return js::write_compact(js::parse_value(text));
  } catch (const js::ReadError& e) {
    return e.what();
  }
}

TEST(FreeValue, Parse) {
  const struct {
    std::string_view text;
    std::string_view expected;
  } cases[] = {
      {" [1, -0, 0.5e1, \"\\u00e9\\n\", {\"a\": null}] ", R"([1,-0.0,5.0,"é\n",{"a":null}])"},
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {"9223372036854775808", "9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"null x", "trailing characters at line 1 column 6"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"\\ud83d\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\ud83dx\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 4"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"[\n1,\n@]", "expected value at line 3 column 1"},
      {"}", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_outcome(c.text), c.expected) << c.text;
}

}  // namespace

namespace {

// The text in a buffer of its own exact size, so that a read past its end
// is one the address checker sees.
struct ExactText {
  explicit ExactText(std::string_view s) : bytes(new char[std::max<std::size_t>(s.size(), 1)]), size(s.size()) {
    std::copy(s.begin(), s.end(), bytes.get());
  }
  std::string_view view() const { return {bytes.get(), size}; }
  std::unique_ptr<char[]> bytes;
  std::size_t size;
};

std::string read_outcome(std::string_view text) {
  ExactText t(text);
  try {
    return js::write_compact(js::parse_value(t.view()));
  } catch (const js::ReadError& e) {
    return e.what();
  }
}

// The same string passed over as an unknown member, then a member after it.
std::string skip_outcome(std::string_view literal, std::string_view rest = ",\"id\":\"k\"}") {
  ExactText t("{\"x\":" + std::string(literal) + std::string(rest));
  try {
    return js::from_json<jt::Label>(t.view()).id.value_or("none");
  } catch (const js::ReadError& e) {
    return e.what();
  }
}

}  // namespace

// Strings are scanned many bytes at a time: every stop (the closing quote,
// an escape, a byte from 0x80 up, a control character, the text's end)
// must be found at every offset within and across those blocks, on the
// value path and the skipping path alike.
TEST(StringScan, StopsAtEveryOffset) {
  const struct {
    std::string_view name;
    std::string_view raw;      // as it stands inside the quotes
    std::string_view decoded;  // its text; empty for a failure
    std::string_view failure;  // the failure text before " at line 1 column N"
    int column_after;          // the failure's column, from the raw bytes' start
  } stops[] = {
      {"short escape", "\\n", "\\n", "", 0},
      {"quote escape", "\\\"", "\\\"", "", 0},
      {"backslash escape", "\\\\", "\\\\", "", 0},
      {"slash escape", "\\/", "/", "", 0},
      {"unicode escape", "\\u00e9", "\xc3\xa9", "", 0},
      {"escaped NUL", "\\u0000", "\\u0000", "", 0},
      {"surrogate pair", "\\ud83d\\ude00", "\xf0\x9f\x98\x80", "", 0},
      {"two-byte UTF-8", "\xc3\xa9", "\xc3\xa9", "", 0},
      {"four-byte UTF-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "", 0},
      {"DEL stays plain", "\x7f", "\x7f", "", 0},
      {"key names inside", "\\\"id\\\":\\\"no\\\"", "\\\"id\\\":\\\"no\\\"", "", 0},
      {"tab", "\t", "", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"unit separator", "\x1f", "", "control character (\\u0000-\\u001F) found while parsing a string", 1},
      {"bad escape", "\\x", "", "invalid escape", 2},
      {"lone trailing surrogate", "\\ude00", "", "lone leading surrogate in hex escape", 6},
      {"leading surrogate then text", "\\ud83dab", "", "unexpected end of hex escape", 7},
      {"bad UTF-8 lead", "\xff", "", "invalid unicode code point", 1},
      {"encoded surrogate", "\xed\xa0\x80", "", "invalid unicode code point", 3},
      {"cut UTF-8 continuation", "\xc3(", "", "invalid unicode code point", 2},
  };
  for (const auto& s : stops) {
    // Past two of the widest blocks (64 bytes).
    for (std::size_t before = 0; before <= 140; ++before) {
      for (std::size_t after : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{40}}) {
        std::string a(before, 'a'), b(after, 'b');
        std::string literal = "\"" + a + std::string(s.raw) + b + "\"";
        std::string expected;
        if (s.failure.empty()) {
          expected = "\"" + a + std::string(s.decoded) + b + "\"";
        } else {
          expected = std::string(s.failure) + " at line 1 column " + std::to_string(1 + before + s.column_after);
        }
        SCOPED_TRACE(std::string(s.name) + ", " + std::to_string(before) + " before, " + std::to_string(after) + " after");
        EXPECT_EQ(read_outcome(literal), expected);
        // Skipped one character later: after `{"x":`.
        std::string skipped = skip_outcome(literal);
        if (s.failure.empty()) {
          EXPECT_EQ(skipped, "k");
        } else {
          EXPECT_EQ(skipped, std::string(s.failure) + " at line 1 column " + std::to_string(6 + before + s.column_after));
        }
      }
    }
  }
}

// A string the text ends inside, at every length: found at the end, never
// read past it.
TEST(StringScan, TextEndsInsideString) {
  const std::string_view tails[] = {"", "\\", "\\u00", "\\ud83d", "\\ud83d\\", "\\ud83d\\u", "\xc3", "\xf0\x9f\x98"};
  for (std::string_view tail : tails) {
    for (std::size_t n = 0; n <= 70; ++n) {
      std::string body = "\"" + std::string(n, 'a') + std::string(tail);
      std::size_t column = body.size();
      std::string expected = "EOF while parsing a string at line 1 column " + std::to_string(column);
      SCOPED_TRACE(std::to_string(n) + " plain bytes, tail of " + std::to_string(tail.size()));
      EXPECT_EQ(read_outcome(body), expected);
      EXPECT_EQ(skip_outcome(body, ""),
                "EOF while parsing a string at line 1 column " + std::to_string(column + 5));
    }
  }
}

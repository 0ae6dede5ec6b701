#include <gtest/gtest.h>

#include "base/json/record.hpp"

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

/*
 * Checks the debug, shell and apostrophe forms against tables of expected text, and the JSON form
 * against Python's json module. The JSON test needs /usr/bin/python3 and a writable temporary
 * directory. Inputs and answers cross as hex, one per line, so a line feed or NUL in an input
 * cannot upset the pairing.
 */
#include "base/text/quote.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/text/tests/python_peer.hpp"

using j8::text::apostrophe_form;
using j8::text::debug_quoted;
using j8::text::shell_quote;

namespace {

struct QuoteCase {
  std::string in;
  std::string out;
};

// Expected values are what Rust's `format!("{:?}", s)` prints.
TEST(DebugQuoted, Cases) {
  // Raw literals show the backslashes just as they are printed.
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\Users\a)", R"("C:\\Users\\a")"},
      {"it's", R"("it's")"},
      {"a\tb\nc\rd", R"("a\tb\nc\rd")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      {"\u0085", R"("\u{85}")"},
      {"Grüße 日本 😀", "\"Grüße 日本 😀\""},
      {"e\u0301", R"("e\u{301}")"},
      {"\u200d\u200b\u202e", R"("\u{200d}\u{200b}\u{202e}")"},
      {"a\u00a0b\u3000c", R"("a\u{a0}b\u{3000}c")"},
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\ue000\u0378", R"("\u{e000}\u{378}")"},
      {"\u093e", "\"\u093e\""},  // a spacing mark that is not Grapheme_Extend
      {"\u09be", R"("\u{9be}")"},  // a spacing mark that is
      {"bad\xff", "\"bad\ufffd\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
  }
}

TEST(ShellQuote, Cases) {
  // The third row holds every punctuation mark that may stay unquoted, so losing one from the list
  // would show as added quotes. The row with U+202E followed by a quote mixes both escape styles
  // and checks that copying resumes right after the escaped character.
  const QuoteCase cases[] = {
      {"ls", "ls"},
      {"-la", "-la"},
      {"a-z_A.Z/0=9:,@%+~", "a-z_A.Z/0=9:,@%+~"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      {"it's", R"("it's")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"\x01\x1f\x7f", "\"\\u0001\\u001f\x7f\""},
      {"caf\u00e9", "\"caf\u00e9\""},
      {"$HOME", R"("$HOME")"},
      // What could disguise the line is escaped, letters stay.
      {"txt.\u202eexe.sh", R"("txt.\u{202e}exe.sh")"},
      {"a\u200bb\u00adc", R"("a\u{200b}b\u{ad}c")"},
      {"\u0085\u2028\ue000", R"("\u{85}\u{2028}\u{e000}")"},
      {"caf\u00e9 \u202e\"x", "\"caf\u00e9 \\u{202e}\\\"x\""},
      {"\u65e5\u672c\n\u200f", "\"\u65e5\u672c\\n\\u{200f}\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shell_quote(c.in), c.out) << c.in;
  }
}

TEST(ApostropheForm, ReplacesEveryDoubleQuote) {
  // The third quote has no partner, so replacing quotes in pairs would fail.
  EXPECT_EQ(apostrophe_form(R"(the "big" one")"), "the 'big' one'");
  EXPECT_EQ(apostrophe_form("none"), "none");
}

}  // namespace

// JSON string forms as Python's json.dumps(ensure_ascii=False) writes them:
// every ASCII byte at each position of strings longer than one 8-byte word,
// so that both the word-at-a-time skip and the byte-wise tail see it.
TEST(JsonString, AgreesWithPython) {
  std::vector<std::string> inputs = {"", "a", "Grüße 日本 😀 and a longer tail", "/path/to/a/file.txt"};
  // Nine bytes are one word and a tail of one, seventeen are two words and a tail of one.
  for (std::size_t len : {9u, 17u}) {
    // Stops at 127 because a lone higher byte is not UTF-8; Python's decode would fail and
    // run_python would throw.
    for (int c = 0; c < 128; ++c) {
      for (std::size_t at = 0; at < len; ++at) {
        std::string s(len, 'x');
        s[at] = static_cast<char>(c);
        inputs.push_back(s);
      }
    }
  }
  // One Python run answers all inputs. The script must hold no apostrophe, since run_python wraps
  // it in single quotes for the shell.
  const std::string expected = j8::text::testing::run_python_on_hex_lines(
      "import sys, json\n"
      "for line in sys.stdin:\n"
      "    b = bytes.fromhex(line.strip())\n"
      "    print(json.dumps(b.decode(\"utf-8\"), ensure_ascii=False).encode(\"utf-8\").hex())\n",
      inputs, "json_strings.txt");
  std::istringstream lines(expected);
  for (const auto& s : inputs) {
    std::string hex;
    // Reading by >> works because no answer is blank: even the empty text gives 2222, its two
    // quotes. Too few answers fail here.
    ASSERT_TRUE(lines >> hex);
    // Starting from a filled string exercises appending; substr(7) takes the seven characters of
    // the prefix off again.
    std::string got = "prefix:";
    j8::text::append_json_string(got, s);
    ASSERT_EQ(j8::text::testing::to_hex(got.substr(7)), hex) << j8::text::testing::to_hex(s);
  }
}


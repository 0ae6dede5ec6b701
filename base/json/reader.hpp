// The strict pull parser under the record readers: one pass over the bytes,
// positions as line and column, at most 127 nested arrays and objects.
// Record code (record.hpp) drives it; most code never uses it directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/json/read_error.hpp"

namespace j8::json {

// Syntax failures of the text, by their texts.
enum class SyntaxCode : std::uint8_t {
  eof_list,          // "EOF while parsing a list"
  eof_object,        // "EOF while parsing an object"
  eof_string,        // "EOF while parsing a string"
  eof_value,         // "EOF while parsing a value"
  expected_colon,    // "expected `:`"
  expected_list_comma_or_end,    // "expected `,` or `]`"
  expected_object_comma_or_end,  // "expected `,` or `}`"
  expected_ident,    // "expected ident"
  expected_value,    // "expected value"
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode,
  control_character,
  key_must_be_string,
  lone_leading_surrogate,
  unexpected_end_of_hex_escape,
  trailing_comma,
  trailing_characters,
  recursion_limit,   // "recursion limit exceeded"
};
std::string_view syntax_text(SyntaxCode code);

// A JSON number as the text holds it: a non-negative integer, a negative
// integer, or anything else (fraction, exponent, too large) as a double.
struct Number {
  enum class Kind : std::uint8_t { u64, i64, f64 } kind;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  Found found() const;
};

// The first byte at or after `q` that ends a string's plain run (a quote,
// a backslash, a control character or a byte from 0x80 up), or `end`.
const char* plain_run_end(const char* q, const char* end);

// The character of a string's text at `q` that is not plain (a backslash or
// a byte from 0x80 up), checked as the reader checks it: its length in
// bytes and its code point; a length of 0 when it is not valid, with why
// and the bytes from `q` up to and with the fault; -1 when the text ends
// inside it.
struct StringChar {
  int length = 0;
  char32_t cp = 0;
  SyntaxCode fault{};
  std::ptrdiff_t fault_end = 0;
};
StringChar string_char_at(const char* q, const char* end);

// `text` must outlive the Reader.
class Reader {
 public:
  static constexpr int kDepthLimit = 128;

  explicit Reader(std::string_view text) : p_(text.data()), begin_(text.data()), end_(text.data() + text.size()) {}

  // Skips blank, tab, line feed and carriage return; returns the next byte,
  // or -1 at the end.
  int peek_ws() {
    while (p_ != end_) {
      unsigned char c = static_cast<unsigned char>(*p_);
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++p_;
      } else {
        return c;
      }
    }
    return -1;
  }
  void eat() { ++p_; }
  std::size_t offset() const { return static_cast<std::size_t>(p_ - begin_); }

  // Failures. "at" uses the last consumed byte's position, "peek" the next
  // byte's (the offending character's).
  [[noreturn]] void fail(SyntaxCode code) const;
  [[noreturn]] void fail_peek(SyntaxCode code) const;
  [[noreturn]] void fail_data(std::string message) const;
  // The value at the cursor does not have the expected type: reads it to
  // name what was found and fails with the invalid-type failure.
  [[noreturn]] void invalid_type(std::string_view expected);

  // Nesting: enter() before consuming '[' or '{'.
  void enter() {
    if (--depth_ == 0) fail_peek(SyntaxCode::recursion_limit);
  }
  void leave() { ++depth_; }

  // Scalars; the cursor is on the value's first byte (after peek_ws).
  // Consumes "n"/"t"/"f" and the rest of the literal.
  void read_ident(std::string_view rest);
  // Cursor on '"'. The result points into the text or into `scratch`.
  std::string_view read_string(std::string& scratch);
  // Cursor on '-' or a digit.
  Number read_number();
  // Cursor on the first byte of a 128-bit integer ("-" allowed only when
  // `is_signed`): optional minus and digits, kept as text.
  std::string_view read_integer128(bool is_signed);

  // Containers. `first` starts true and is kept by the caller.
  // After '[': true when another element follows ("," consumed).
  bool next_element(bool& first);
  // After '{': true when another member follows; the cursor is on its key.
  bool next_key(bool& first);
  void colon();
  // Closing bracket or brace; surplus content fails.
  void end_seq();
  void end_map();

  // Reads and drops one value.
  void skip_value();
  // Reads one value into a tree (later duplicate keys replace earlier ones
  // in place).
  boost::json::value read_value();
  // The same, its nodes from `sp`.
  boost::json::value read_value(boost::json::storage_ptr sp);

  // After the top-level value: only white space may follow.
  void finish();

  // Line and column of a byte offset, counted as the failure texts count them.
  void position(std::size_t offset, std::size_t& line, std::size_t& column) const;

 private:
  void read_escape(std::string& out);
  void validate_utf8(const char*& q);
  // Fails where `c`, the string's character at `q`, is not one.
  void check_string_char(const StringChar& c, const char* q);
  double read_float_tail(const char* start, bool positive);
  boost::json::value read_value_in(boost::json::storage_ptr sp);

  const char* p_;
  const char* begin_;
  const char* end_;
  int depth_ = kDepthLimit;
  std::string scratch_;
};

}  // namespace j8::json

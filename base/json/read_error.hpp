// The failure of a JSON read, and the standard failure texts that record
// readers and custom codecs build their messages from.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.hpp"

namespace j8::json {

// Syntax: the text is not well-formed JSON (including end of input, the
// nesting limit and numbers the reader cannot hold). Data: well-formed JSON
// that does not fit the target type.
enum class ReadErrorKind : std::uint8_t { syntax, data };

// A failed read. what() is message(), followed by " at line L column C" when
// the value was read from text (line() > 0). path() is the member path of the
// innermost failing value in text form ("fallback_accounts[1]", "org.label",
// "[0]", "?" for an unnameable place; empty when there is nothing to name).
class ReadError : public j8::Error {
 public:
  ReadError(ReadErrorKind kind, std::string message, std::size_t line = 0,
            std::size_t column = 0, std::string path = {});

  const std::string& message() const noexcept { return message_; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  const std::string& path() const noexcept;
  ReadErrorKind kind() const noexcept { return kind_; }
  bool is_data() const noexcept { return kind_ == ReadErrorKind::data; }
  bool is_syntax() const noexcept { return kind_ == ReadErrorKind::syntax; }

  // "<path>: <what()>", or what() alone when the path is empty.
  std::string with_path() const;

  // Used by readers while the failure passes outwards: puts a member name or
  // or an array position in front of the path.
  void prepend_member(std::string_view name);
  void prepend_element(std::size_t index);

 private:
  ReadErrorKind kind_;
  std::string message_;
  std::size_t line_;
  std::size_t column_;
  std::string path_;
  bool named_ = false;  // a path of unnameable places only is not shown
};

// Thrown by custom codecs and member checks for a value they refuse. The
// reader turns it into a data ReadError at the position just after the value
// and with the value's member path.
class DataError : public j8::Error {
 public:
  explicit DataError(std::string message) : j8::Error(std::move(message)) {}
};

// What a reader found where a value did not fit, in the phrases of the
// failure texts: `string "a"`, "integer `-1`", "floating point `2.0`",
// "boolean `true`", "null", "map", "sequence", ...
struct Found {
  enum class Kind : std::uint8_t { null, boolean, unsigned_int, signed_int, floating, string, sequence, map, unit_variant, other };
  Kind kind = Kind::other;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
  std::string_view s;  // the string value, or the phrase of Kind::other

  static Found null() { Found x; x.kind = Kind::null; return x; }
  static Found boolean(bool v) { Found x; x.kind = Kind::boolean; x.b = v; return x; }
  static Found unsigned_int(std::uint64_t v) { Found x; x.kind = Kind::unsigned_int; x.u = v; return x; }
  static Found signed_int(std::int64_t v) { Found x; x.kind = Kind::signed_int; x.i = v; return x; }
  static Found floating(double v) { Found x; x.kind = Kind::floating; x.f = v; return x; }
  static Found string(std::string_view v) { Found x; x.kind = Kind::string; x.s = v; return x; }
  static Found sequence() { Found x; x.kind = Kind::sequence; return x; }
  static Found map() { Found x; x.kind = Kind::map; return x; }
  static Found other(std::string_view phrase) { Found x; x.kind = Kind::other; x.s = phrase; return x; }

  std::string text() const;
};

// "invalid type: <found>, expected <expected>"
std::string invalid_type_text(const Found& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value_text(const Found& found, std::string_view expected);
// "invalid length <n>, expected <expected>"
std::string invalid_length_text(std::size_t n, std::string_view expected);
// "unknown variant `<v>`, expected <list>" / "..., there are no variants"
std::string unknown_variant_text(std::string_view value, std::span<const std::string_view> accepted);
// "unknown field `<f>`, expected <list>" / "..., there are no fields"
std::string unknown_field_text(std::string_view field, std::span<const std::string_view> accepted);
std::string missing_field_text(std::string_view name);
std::string duplicate_field_text(std::string_view name);
// `a`; `a` or `b`; one of `a`, `b`, `c`
std::string expectation_list(std::span<const std::string_view> names);

}  // namespace j8::json

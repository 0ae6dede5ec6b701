#include "base/json/read_error.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "base/json/writer.hpp"
#include "base/text/quote.hpp"

namespace j8::json {

namespace {

std::string full_text(const std::string& message, std::size_t line, std::size_t column) {
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

// "." between places, except before an element.
void join_front(std::string& path, std::string front) {
  if (!path.empty()) {
    if (path.front() != '[') front += '.';
    front += path;
  }
  path = std::move(front);
}

}  // namespace

ReadError::ReadError(ReadErrorKind kind, std::string message, std::size_t line, std::size_t column,
                     std::string path)
    : j8::Error(full_text(message, line, column)),
      kind_(kind),
      message_(std::move(message)),
      line_(line),
      column_(column),
      path_(std::move(path)),
      named_(!path_.empty()) {}

const std::string& ReadError::path() const noexcept {
  static const std::string empty;
  return named_ ? path_ : empty;
}

std::string ReadError::with_path() const {
  if (!named_) return what();
  return fmt::format("{}: {}", path_, what());
}

void ReadError::prepend_member(std::string_view name) {
  join_front(path_, std::string(name));
  named_ = true;
}

void ReadError::prepend_element(std::size_t index) {
  join_front(path_, fmt::format("[{}]", index));
  named_ = true;
}

std::string Found::text() const {
  switch (kind) {
    case Kind::null: return "null";
    case Kind::boolean: return b ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_int: return fmt::format("integer `{}`", u);
    case Kind::signed_int: return fmt::format("integer `{}`", i);
    case Kind::floating:
      if (std::isnan(f)) return "floating point `NaN`";
      if (std::isinf(f)) return f > 0 ? "floating point `inf`" : "floating point `-inf`";
      return fmt::format("floating point `{}`", format_double(f));
    case Kind::string: return "string " + text::debug_quoted(s);
    case Kind::sequence: return "sequence";
    case Kind::map: return "map";
    case Kind::unit_variant: return "unit variant";
    case Kind::other: return std::string(s);
  }
  return {};
}

std::string invalid_type_text(const Found& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found.text(), expected);
}

std::string invalid_value_text(const Found& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found.text(), expected);
}

std::string invalid_length_text(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}

std::string expectation_list(std::span<const std::string_view> names) {
  switch (names.size()) {
    case 0: return {};
    case 1: return fmt::format("`{}`", names[0]);
    case 2: return fmt::format("`{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ", ";
        out += fmt::format("`{}`", names[i]);
      }
      return out;
    }
  }
}

std::string unknown_variant_text(std::string_view value, std::span<const std::string_view> accepted) {
  if (accepted.empty()) return fmt::format("unknown variant `{}`, there are no variants", value);
  return fmt::format("unknown variant `{}`, expected {}", value, expectation_list(accepted));
}

std::string unknown_field_text(std::string_view field, std::span<const std::string_view> accepted) {
  if (accepted.empty()) return fmt::format("unknown field `{}`, there are no fields", field);
  return fmt::format("unknown field `{}`, expected {}", field, expectation_list(accepted));
}

std::string missing_field_text(std::string_view name) { return fmt::format("missing field `{}`", name); }

std::string duplicate_field_text(std::string_view name) { return fmt::format("duplicate field `{}`", name); }

}  // namespace j8::json

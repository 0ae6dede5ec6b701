// Diagnostic forms: the text logs and debug output show for a value.
//   record form   Name { a: 1, b: "x" }
//   values form   Name(1, "x")
//   no values     Name
// The pretty form puts each field or value on its own line, indented by four
// blanks and followed by a comma, and closes the bracket on its own line.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

namespace j8::json {

class Debug {
 public:
  // A value shown as given: a number, a name.
  static Debug raw(std::string text);
  // A text in double quotes with quotes, backslashes and controls escaped.
  static Debug text(std::string_view s);
  static Debug record(std::string name, std::vector<std::pair<std::string, Debug>> fields);
  static Debug tuple(std::string name, std::vector<Debug> values);
  static Debug list(std::vector<Debug> items);
  // A JSON value: Null, Bool(true), Number(1), String("x"), Array [...], Object {...}.
  static Debug value(const boost::json::value& v);

  std::string compact() const;
  std::string pretty() const;

 private:
  enum class Kind { raw, record, tuple, list, map };
  void render(std::string& out, bool pretty, int indent) const;

  Kind kind_ = Kind::raw;
  std::string text_;  // raw text, or the name / prefix
  std::vector<std::pair<std::string, Debug>> fields_;  // record fields, map entries (key form)
  std::vector<Debug> items_;
};

}  // namespace j8::json

// JSON text output: compact, and two-space pretty ("key": value, [] and {}
// when empty). Floats in shortest round-trip form (80.0, 0.5, 1e21, 1e-7),
// non-finite floats as null; "/" and non-ASCII are not escaped.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace j8::json {

std::string write_compact(const boost::json::value& v);
std::string write_pretty(const boost::json::value& v);

// Shortest round-trip form of a finite double: "80.0", "0.5", "1e21",
// "1e-7", "1.5e300", "-0.0". Callers write null for non-finite values.
std::string format_double(double v);
void append_double(std::string& out, double v);
void append_u64(std::string& out, std::uint64_t v);
void append_u128(std::string& out, unsigned __int128 v);
void append_i128(std::string& out, __int128 v);
// A JSON string literal with the quotes.
void append_string(std::string& out, std::string_view s);

// Appends tokens to `out`, which must outlive the Writer. The caller keeps
// the structure valid: a key before each object value, begin/end paired.
class Writer {
 public:
  Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}

  void begin_object() { out_ += '{'; ++depth_; first_ = true; }
  void end_object() { close('}'); }
  void begin_array() { out_ += '['; ++depth_; first_ = true; }
  void end_array() { close(']'); }
  // Separator, newline and indentation, then "name": (or "name": in pretty).
  void key(std::string_view name) {
    element();
    append_string(out_, name);
    if (pretty_) {
      out_ += ": ";
    } else {
      out_ += ':';
    }
    first_ = false;
  }
  // Call before each array element.
  void element() {
    if (!first_) out_ += ',';
    if (pretty_) newline(depth_);
    first_ = false;
  }

  void null() { out_ += "null"; }
  void boolean(bool v) { out_ += v ? "true" : "false"; }
  void u64(std::uint64_t v);
  void i64(std::int64_t v);
  void u128(unsigned __int128 v) { append_u128(out_, v); }
  void i128(__int128 v) { append_i128(out_, v); }
  void f64(double v);
  void string(std::string_view s) { append_string(out_, s); }
  void value(const boost::json::value& v);

  std::string& out() { return out_; }
  bool pretty() const { return pretty_; }

 private:
  void newline(int depth) {
    out_ += '\n';
    out_.append(static_cast<std::size_t>(depth) * 2, ' ');
  }
  void close(char c) {
    --depth_;
    if (!first_ && pretty_) newline(depth_);
    out_ += c;
    first_ = false;
  }

  std::string& out_;
  bool pretty_;
  int depth_ = 0;
  bool first_ = true;
};

}  // namespace j8::json

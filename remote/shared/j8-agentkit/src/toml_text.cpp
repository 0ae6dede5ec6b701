#include "remote/shared/j8-agentkit/src/toml_text.hpp"

#include <cctype>
#include <cstddef>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace j8::agentkit {
namespace {

struct Flaw {
  std::string_view what;  // empty when the text has none
  std::size_t line = 0, column = 0;
};

bool is_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f;
}

// Whether a quote at `i` starts a string: only where a key or a value may
// start (the line's start, after "=", "[", "{", "," or a key's ".").
bool opens_token(std::string_view t, std::size_t line_start, std::size_t i) {
  std::size_t k = i;
  while (k > line_start && (t[k - 1] == ' ' || t[k - 1] == '\t')) --k;
  if (k == line_start) return true;
  const char p = t[k - 1];
  return p == '=' || p == '[' || p == '{' || p == ',' || p == '.';
}

// The first control character anywhere, or non-ASCII byte outside a string
// or a comment (line and column 1-based, in bytes).
Flaw first_flaw(std::string_view t) {
  std::size_t line = 1, line_start = 0;
  auto starts = [&](std::size_t i, std::string_view s) { return t.substr(i, s.size()) == s; };
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t[i] == '\n') {
      ++line;
      line_start = i + 1;
    } else if (is_control(t[i])) {
      return {"a control character", line, i - line_start + 1};
    }
  }
  line = 1, line_start = 0;
  for (std::size_t i = 0; i < t.size();) {
    const char c = t[i];
    if (c == '\n') {
      ++line;
      line_start = ++i;
    } else if (c == '[' && (i == line_start || t.find_first_not_of(" \t", line_start) == i)) {
      // A table header: toml++ assumes a key follows its brackets.
      std::size_t k = i + 1;
      if (k < t.size() && t[k] == '[') ++k;
      while (k < t.size() && (t[k] == ' ' || t[k] == '\t')) ++k;
      const char n = k < t.size() ? t[k] : '\n';
      if (!(std::isalnum(static_cast<unsigned char>(n)) || n == '_' || n == '-' || n == '"' || n == '\'')) {
        return {"a table header without a name", line, k - line_start + 1};
      }
      i = k;
    } else if (c == '#') {
      while (i < t.size() && t[i] != '\n') ++i;
    } else if ((c == '"' || c == '\'') && opens_token(t, line_start, i)) {
      const bool basic = c == '"';
      const std::string_view fence = starts(i, basic ? "\"\"\"" : "'''") ? (basic ? "\"\"\"" : "'''")
                                                                          : (basic ? "\"" : "'");
      i += fence.size();
      while (i < t.size() && !starts(i, fence)) {
        if (fence.size() == 1 && t[i] == '\n') break;  // an unclosed one-line string: toml++ refuses it
        if (t[i] == '\n') {
          ++line;
          line_start = i + 1;
        }
        i += (basic && t[i] == '\\' && i + 1 < t.size()) ? 2 : 1;
      }
      if (i < t.size() && starts(i, fence)) i += fence.size();
    } else if (static_cast<unsigned char>(c) >= 0x80) {
      return {"a non-ASCII character outside a string or comment", line, i - line_start + 1};
    } else {
      ++i;
    }
  }
  return {};
}

}  // namespace

toml::table parse_toml(std::string_view text) {
  if (auto f = first_flaw(text); !f.what.empty()) {
    throw Error(fmt::format("{} at line {} column {}", f.what, f.line, f.column));
  }
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    throw Error(fmt::format("{} at line {} column {}", e.description(), e.source().begin.line, e.source().begin.column));
  }
}

}  // namespace j8::agentkit

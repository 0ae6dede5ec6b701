#include "base/text/quote.hpp"

#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

#include <algorithm>
#include <array>

namespace j8::text {
namespace {

bool is_printable(char32_t cp) {
  if (cp == U' ') return true;
  switch (general_category(cp)) {
    case GeneralCategory::Control:
    case GeneralCategory::Format:
    case GeneralCategory::Surrogate:
    case GeneralCategory::PrivateUse:
    case GeneralCategory::Unassigned:
    case GeneralCategory::LineSeparator:
    case GeneralCategory::ParagraphSeparator:
    case GeneralCategory::SpaceSeparator:
      return false;
    default:
      return true;
  }
}

bool is_shell_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_./=:,@%+~").find(c) != std::string_view::npos;
}

constexpr std::array<bool, 256> kJsonEscaped = [] {
  std::array<bool, 256> t{};
  for (int i = 0; i < 0x20; ++i) t[i] = true;
  t['"'] = true;
  t['\\'] = true;
  return t;
}();

}  // namespace

void append_debug_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (std::size_t pos = 0; pos < text.size();) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7f && byte != '"' && byte != '\\') {
      out.push_back(static_cast<char>(byte));
      ++pos;
      continue;
    }
    const char32_t cp = decode_utf8_at(text, pos);
    switch (cp) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (is_grapheme_extend(cp) || !is_printable(cp)) {
          append_unicode_escape(out, cp);
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out.push_back('"');
}

void append_json_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kJsonEscaped[c]) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xf];
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

std::string shell_quote(std::string_view text) {
  if (!text.empty() && std::all_of(text.begin(), text.end(), is_shell_safe)) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size() + 2);
  append_json_string(out, to_valid_utf8(text));
  return out;
}

std::string apostrophe_form(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '"', '\'');
  return out;
}

}  // namespace j8::text

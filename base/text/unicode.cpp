/*
 * Trims white space at both ends, returning a view into the input, and lowercases code point by
 * code point into a new string, where malformed bytes become U+FFFD.
 */
#include "base/text/unicode.hpp"

#include <locale.h>
#include <wctype.h>

#include "base/text/utf8.hpp"

namespace j8::text {

std::string_view trim_white_space(std::string_view text) noexcept {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(decode_utf8_at(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = floor_char_boundary(text, end - 1);
    std::size_t next = start;
    // For " \xe3\x80" the step back lands on 0xe3, which decodes to U+FFFD, so the cut character
    // stays.
    if (!is_white_space(decode_utf8_at(text, next)) || next != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string unicode_lower(std::string_view text) {
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  std::string out;
  for (std::size_t i = 0; i < text.size();) {
    char32_t cp = decode_utf8_at(text, i);
    if (cp < 0x80) {
      out += static_cast<char>(cp >= 'A' && cp <= 'Z' ? cp + 32 : cp);
      continue;
    }
    // If the locale could not be created, characters beyond ASCII keep their case.
    if (loc) cp = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), loc));
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace j8::text

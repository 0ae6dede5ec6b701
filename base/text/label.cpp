/*
 * Two separate one-pass cleaners that decode UTF-8 one character at a time, so limits count
 * characters and not bytes. clean_label turns blanks into separators and marks a cut with an
 * ellipsis; sanitize_label drops characters, cuts without a mark and trims last. Each has its own
 * drop list, so a change to one does not reach the other.
 */
#include "base/text/label.hpp"

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

#include <algorithm>

namespace j8::text {

bool is_dropped_from_label(char32_t cp) noexcept {
  return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f)  // C0 and C1 controls, delete
         || cp == 0xad                               // soft hyphen
         || cp == 0x61c                              // Arabic letter mark
         || cp == 0x180e                             // Mongolian vowel separator
         || (cp >= 0x200b && cp <= 0x200f)           // zero-width characters, LRM, RLM
         || (cp >= 0x202a && cp <= 0x202e)           // bidi embeddings and overrides
         || (cp >= 0x2060 && cp <= 0x2064)           // word joiner, invisible operators
         || (cp >= 0x2066 && cp <= 0x206f)           // bidi isolates, deprecated formats
         || cp == 0xfeff                             // byte-order mark
         || (cp >= 0xfff9 && cp <= 0xfffb);          // interlinear annotation
}

namespace {

bool is_invisible(char32_t c) {
  return c == 0x00AD || c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::string clean_label(std::string_view text, std::size_t limit) {
  std::u32string out;
  bool pending = false;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode_utf8_at(text, i);
    // A blank is only noted here and written before the next kept character, so "a\t\n b" gives "a
    // b" and nothing leads or trails.
    if (is_white_space(c) || is_control(c)) {
      pending = true;
    } else if (!is_invisible(c)) {
      if (pending && !out.empty()) out.push_back(U' ');
      out.push_back(c);
      pending = false;
    }
  }
  if (out.size() > limit) {
    // The ellipsis takes one of the places: with limit 5, "abcdefg" becomes "abcd…". The zero case
    // keeps limit - 1 from wrapping round.
    out.resize(limit == 0 ? 0 : limit - 1);
    while (!out.empty() && out.back() == U' ') out.pop_back();
    out.push_back(U'\u2026');
  }
  return encode_utf8(out);
}

std::string sanitize_label(std::string_view text) {
  std::string kept;
  // Four bytes is the longest UTF-8 form, so a huge input does not reserve a huge buffer.
  kept.reserve(std::min(text.size(), kMaxLabelChars * 4));
  std::size_t count = 0;
  for (std::size_t pos = 0; pos < text.size() && count < kMaxLabelChars;) {
    const char32_t cp = decode_utf8_at(text, pos);
    if (is_dropped_from_label(cp)) continue;
    append_utf8(kept, cp);
    ++count;
  }
  return std::string(trim_white_space(kept));
}

}  // namespace j8::text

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

std::string sanitize_label(std::string_view text) {
  std::string kept;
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

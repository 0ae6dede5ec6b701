#include "base/text/escape.hpp"

#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

#include <algorithm>
#include <array>

namespace j8::text {
namespace {

struct Range {
  char32_t first, last;
};

// Sorted; see the table of invisible and deceptive characters.
constexpr std::array<Range, 19> kInvisible = {{
    {0x007f, 0x009f},    // delete and the C1 controls
    {0x00ad, 0x00ad},    // soft hyphen
    {0x034f, 0x034f},    // combining grapheme joiner
    {0x061c, 0x061c},    // Arabic letter mark
    {0x115f, 0x1160},    // Hangul choseong and jungseong fillers
    {0x17b4, 0x17b5},    // Khmer inherent vowels
    {0x180b, 0x180f},    // Mongolian variation selectors and vowel separator
    {0x200b, 0x200f},    // zero width space .. right-to-left mark
    {0x2028, 0x202e},    // line/paragraph separators, bidi embeddings and overrides
    {0x2060, 0x206f},    // word joiner .. deprecated format characters
    {0x2800, 0x2800},    // Braille pattern blank
    {0x3164, 0x3164},    // Hangul filler
    {0xfe00, 0xfe0f},    // variation selectors
    {0xfeff, 0xfeff},    // byte order mark
    {0xffa0, 0xffa0},    // halfwidth Hangul filler
    {0xfff0, 0xfffb},    // specials, interlinear annotation
    {0x1bca0, 0x1bca3},  // shorthand format controls
    {0x1d173, 0x1d17a},  // musical symbol format characters
    {0xe0000, 0xe0fff},  // tags and supplementary variation selectors
}};

static_assert(std::is_sorted(kInvisible.begin(), kInvisible.end(),
                             [](Range a, Range b) { return a.last < b.first; }));

bool escapes_by_category(GeneralCategory c) {
  switch (c) {
    case GeneralCategory::Control:
    case GeneralCategory::Format:
    case GeneralCategory::LineSeparator:
    case GeneralCategory::ParagraphSeparator:
    case GeneralCategory::PrivateUse:
    case GeneralCategory::Surrogate:
    case GeneralCategory::Unassigned:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool is_invisible_or_deceptive(char32_t cp) noexcept {
  if (cp < kInvisible.front().first) return false;
  const auto it = std::upper_bound(kInvisible.begin(), kInvisible.end(), cp,
                                   [](char32_t v, Range r) { return v < r.first; });
  return it != kInvisible.begin() && cp <= std::prev(it)->last;
}

bool is_escaped_untrusted(char32_t cp) noexcept {
  return cp < 0x20 || is_invisible_or_deceptive(cp) || escapes_by_category(general_category(cp));
}

void append_unicode_escape(std::string& out, char32_t cp) {
  static constexpr char kHex[] = "0123456789abcdef";
  char digits[8];
  int n = 0;
  do {
    digits[n++] = kHex[cp & 0xf];
    cp >>= 4;
  } while (cp != 0);
  out += "\\u{";
  while (n > 0) out.push_back(digits[--n]);
  out.push_back('}');
}

std::string escape_untrusted(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  unsigned marks = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto byte = static_cast<unsigned char>(text[pos]);
    if (byte >= 0x20 && byte < 0x7f) {  // printable ASCII: copied, ends a mark run
      out.push_back(static_cast<char>(byte));
      marks = 0;
      ++pos;
      continue;
    }
    const char32_t cp = decode_utf8_at(text, pos);
    if (is_escaped_untrusted(cp)) {
      append_unicode_escape(out, cp);
      continue;
    }
    const GeneralCategory category = general_category(cp);
    if (is_mark(category)) {
      marks = std::min(marks + 1, 3u);  // saturates: only "more than two" matters
      if (marks <= 2) {
        append_utf8(out, cp);
      } else {
        append_unicode_escape(out, cp);
      }
    } else {
      append_utf8(out, cp);
      marks = 0;
    }
  }
  return out;
}

}  // namespace j8::text

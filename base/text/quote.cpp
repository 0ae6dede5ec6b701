/*
 * Builds the debug, JSON, shell and apostrophe forms of a text. The debug form decodes characters,
 * while the JSON escaper works on bytes and is shared: append_json_string puts quotes round it,
 * and shell_quote feeds it the stretches between the characters it escapes itself. The append
 * functions add to the caller's string and leave its earlier content alone.
 */
#include "base/text/quote.hpp"

#include "base/text/escape.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

namespace j8::text {
namespace {

bool is_printable(char32_t cp) {
  // The blank must pass before the switch, which refuses its whole category, SpaceSeparator;
  // U+00A0 is therefore not printable.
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

// Indexed by byte value. Entries from 0x80 up stay false, so multi-byte UTF-8 sequences go through
// unchanged.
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
    // Printable ASCII skips decoding. The quote and the backslash are left out so that they reach
    // their cases in the switch.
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
        // Combining marks pass is_printable, so they need the extra test: U+0301 would otherwise
        // attach to the character before it, even the opening quote.
        if (is_grapheme_extend(cp) || !is_printable(cp)) {
          append_unicode_escape(out, cp);
        } else {
          append_utf8(out, cp);
        }
    }
  }
  out.push_back('"');
}

namespace {
// Whether any of the eight bytes in `w` must be escaped: a control byte, a
// quote or a backslash (exact, per the usual has-zero-byte arithmetic).
bool word_needs_escape(std::uint64_t w) {
  constexpr std::uint64_t kOnes = 0x0101010101010101ull;
  constexpr std::uint64_t kHigh = 0x8080808080808080ull;
  // XOR with a repeated byte turns each match into zero, and subtracting one from zero sets the
  // high bit. Masking with ~v discards bytes that had that bit already, such as 0xc3. A borrow can
  // mark a higher byte wrongly, but only when a lower one truly matched, so the yes or no stays
  // right.
  auto has_zero = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  const std::uint64_t below_space = (w - kOnes * 0x20) & ~w & kHigh;
  return (below_space | has_zero(w ^ (kOnes * '"')) | has_zero(w ^ (kOnes * '\\'))) != 0;
}
}  // namespace

namespace {
// The JSON escapes of `text`, without the quotes.
void append_json_escaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  while (i < text.size()) {
    // Most text needs no escaping: skip it eight bytes at a time.
    if (i + 8 <= text.size()) {
      std::uint64_t w;
      // memcpy allows an unaligned read; byte order is irrelevant because only the presence of a
      // match is asked.
      std::memcpy(&w, text.data() + i, 8);
      if (!word_needs_escape(w)) {
        i += 8;
        continue;
      }
    }
    const auto c = static_cast<unsigned char>(text[i]);
    if (!kJsonEscaped[c]) {
      ++i;
      continue;
    }
    // Copies the whole clean stretch at once, then moves run past the escaped byte. For a"b, the
    // quote at 1 makes this append "a", run becomes 2, and the final append adds "b".
    out.append(text.data() + run, i - run);
    run = ++i;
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
}
}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  append_json_escaped(out, text);
  out += '"';
}

std::string debug_quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  append_debug_quoted(out, text);
  return out;
}

std::string shell_quote(std::string_view text) {
  // all_of is true for an empty range, so without the first test an empty argument would vanish
  // instead of showing as "".
  if (!text.empty() && std::all_of(text.begin(), text.end(), is_shell_safe)) {
    return std::string(text);
  }
  const std::string valid = to_valid_utf8(text);
  std::string out;
  out.reserve(valid.size() + 2);
  if (std::all_of(valid.begin(), valid.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    append_json_string(out, valid);
    return out;
  }
  // Outside ASCII, what could disguise the line (bidi overrides, zero-width
  // and other format characters) is escaped as untrusted text is.
  out.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet written
  for (std::size_t pos = 0; pos < valid.size();) {
    // ASCII is only stepped over here; it stays in the run, and append_json_escaped deals with its
    // quotes, backslashes and controls.
    if (static_cast<unsigned char>(valid[pos]) < 0x80) {
      ++pos;
      continue;
    }
    const std::size_t start = pos;
    const char32_t cp = decode_utf8_at(valid, pos);
    if (!is_escaped_untrusted(cp)) continue;
    append_json_escaped(out, std::string_view(valid).substr(run, start - run));
    append_unicode_escape(out, cp);
    run = pos;
  }
  append_json_escaped(out, std::string_view(valid).substr(run));
  out.push_back('"');
  return out;
}

std::string apostrophe_form(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '"', '\'');
  return out;
}

}  // namespace j8::text

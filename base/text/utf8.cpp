#include "base/text/utf8.hpp"

#include <cstdint>
#include <cstring>

#include <fmt/format.h>

namespace j8::text {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Allowed range of the second byte for a lead byte; the later ones are 80..BF.
struct Lead {
  int length;  // 0: the byte cannot start a character
  unsigned char second_lo, second_hi;
};

Lead classify(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xc2) return {0, 0, 0};
  if (b < 0xe0) return {2, 0x80, 0xbf};
  if (b == 0xe0) return {3, 0xa0, 0xbf};
  if (b == 0xed) return {3, 0x80, 0x9f};  // no surrogates
  if (b < 0xf0) return {3, 0x80, 0xbf};
  if (b == 0xf0) return {4, 0x90, 0xbf};
  if (b < 0xf4) return {4, 0x80, 0xbf};
  if (b == 0xf4) return {4, 0x80, 0x8f};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// Decodes at pos; sets len to the bytes consumed and valid to whether they
// formed a character.
char32_t decode(std::string_view text, std::size_t pos, std::size_t& len, bool& valid) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  const Lead lead = classify(b0);
  valid = false;
  len = 1;
  if (lead.length == 1) {
    valid = true;
    return b0;
  }
  if (lead.length == 0) return kReplacementCharacter;
  char32_t cp = b0 & (0xff >> (lead.length + 1));
  for (int i = 1; i < lead.length; ++i) {
    if (pos + i >= text.size()) return kReplacementCharacter;
    const auto b = static_cast<unsigned char>(text[pos + i]);
    const bool ok = i == 1 ? in(b, lead.second_lo, lead.second_hi) : in(b, 0x80, 0xbf);
    if (!ok) return kReplacementCharacter;
    cp = (cp << 6) | (b & 0x3f);
    len = i + 1;
  }
  valid = true;
  return cp;
}

// The end of the run of ASCII bytes that starts at pos, eight at a time:
// the checks below decode only what lies outside such runs.
std::size_t ascii_end(std::string_view text, std::size_t pos) noexcept {
  while (pos + 8 <= text.size()) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + pos, 8);
    if (word & 0x8080808080808080ull) break;
    pos += 8;
  }
  while (pos < text.size() && static_cast<unsigned char>(text[pos]) < 0x80) ++pos;
  return pos;
}

}  // namespace

char32_t decode_utf8_at(std::string_view text, std::size_t& pos) noexcept {
  std::size_t len = 0;
  bool valid = false;
  const char32_t cp = decode(text, pos, len, valid);
  pos += len;
  return cp;
}

void append_utf8(std::string& out, char32_t cp) {
  if ((cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) cp = kReplacementCharacter;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

bool is_valid_utf8(std::string_view text) noexcept {
  std::size_t pos = 0;
  while ((pos = ascii_end(text, pos)) < text.size()) {
    std::size_t len = 0;
    bool valid = false;
    decode(text, pos, len, valid);
    if (!valid) return false;
    pos += len;
  }
  return true;
}

std::string to_valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Valid stretches are copied whole; kept is where the next one begins.
  std::size_t pos = 0, kept = 0;
  while ((pos = ascii_end(text, pos)) < text.size()) {
    std::size_t len = 0;
    bool valid = false;
    const char32_t cp = decode(text, pos, len, valid);
    if (!valid) {
      out.append(text.substr(kept, pos - kept));
      append_utf8(out, cp);
      kept = pos + len;
    }
    pos += len;
  }
  out.append(text.substr(kept));
  return out;
}

std::u32string decode_utf8(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) out.push_back(decode_utf8_at(text, pos));
  return out;
}

std::string encode_utf8(std::u32string_view code_points) {
  std::string out;
  out.reserve(code_points.size());
  for (char32_t cp : code_points) append_utf8(out, cp);
  return out;
}

std::size_t count_chars(std::string_view text) noexcept {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); ++n) decode_utf8_at(text, pos);
  return n;
}

std::size_t floor_char_boundary(std::string_view text, std::size_t limit) noexcept {
  if (limit >= text.size()) return text.size();
  // A character is at most four bytes long, so only a lead byte up to three
  // bytes back can reach across limit; anything else ends at or before it.
  for (std::size_t back = 1; back <= 3 && back <= limit; ++back) {
    const std::size_t start = limit - back;
    if (classify(static_cast<unsigned char>(text[start])).length > 1) {
      std::size_t len = 0;
      bool valid = false;
      decode(text, start, len, valid);
      return start + len > limit ? start : limit;
    }
    if ((static_cast<unsigned char>(text[start]) & 0xc0) != 0x80) break;
  }
  return limit;
}

std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept {
  return text.substr(0, floor_char_boundary(text, max_bytes));
}

std::string_view first_chars(std::string_view text, std::size_t max_chars) noexcept {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) decode_utf8_at(text, pos);
  return text.substr(0, pos);
}

std::string truncate_with_note(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  const std::string_view kept = cut_at_char_boundary(text, limit);
  return fmt::format("{}\u2026 [{} more bytes not shown]", kept, text.size() - kept.size());
}

}  // namespace j8::text

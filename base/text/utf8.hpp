#pragma once
// UTF-8 decoding, encoding and cutting at character boundaries.
//
// Text arrives as bytes that may not be valid UTF-8. Every function here
// treats an invalid sequence as one U+FFFD per maximal subpart (the Unicode
// recommendation, as Python's "replace" error handler and Rust's
// from_utf8_lossy do), so a "character" is a decoded scalar value or one such
// replacement, and results are always valid UTF-8.

#include <cstddef>
#include <string>
#include <string_view>

namespace j8::text {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// Decodes the character that starts at text[pos] and moves pos past it.
// Requires pos < text.size().
char32_t decode_utf8_at(std::string_view text, std::size_t& pos) noexcept;

// Appends cp encoded as UTF-8; surrogates and values above U+10FFFF append
// U+FFFD.
void append_utf8(std::string& out, char32_t cp);

bool is_valid_utf8(std::string_view text) noexcept;

// The text with invalid sequences replaced by U+FFFD.
std::string to_valid_utf8(std::string_view text);

std::u32string decode_utf8(std::string_view text);
std::string encode_utf8(std::u32string_view code_points);

// Number of characters (not bytes).
std::size_t count_chars(std::string_view text) noexcept;

// The largest index <= limit that does not split a character (text.size()
// when limit is past the end).
std::size_t floor_char_boundary(std::string_view text, std::size_t limit) noexcept;

// The longest prefix of at most max_bytes bytes that ends on a character
// boundary. The view points into text.
std::string_view cut_at_char_boundary(std::string_view text, std::size_t max_bytes) noexcept;

// The prefix that holds the first max_chars characters.
std::string_view first_chars(std::string_view text, std::size_t max_chars) noexcept;

// A text of at most limit bytes unchanged; a longer one cut at a character
// boundary within limit, followed by "… [N more bytes not shown]" where N is
// the number of bytes left out.
std::string truncate_with_note(std::string_view text, std::size_t limit);

}  // namespace j8::text

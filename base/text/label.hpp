#pragma once
// Cleaning of names that users or other devices choose (device names, names
// of paired stream clients) before they are stored or shown.

#include <cstddef>
#include <string>
#include <string_view>

namespace j8::text {

inline constexpr std::size_t kMaxLabelChars = 64;

// Drops control characters and invisible format characters (soft hyphen,
// bidirectional controls, zero-width characters, byte-order mark, interlinear
// annotation), keeps the first 64 remaining characters (not bytes), then
// trims white space. The cut comes before the trim, so the result may be
// shorter than 64 characters. Invalid UTF-8 is kept as U+FFFD.
std::string sanitize_label(std::string_view text);

// True for the characters sanitize_label drops.
bool is_dropped_from_label(char32_t cp) noexcept;

// Untrusted text made fit for one line of a prompt: white space and control
// characters become single blanks (none at either end), invisible format
// characters vanish, and a text of more than `limit` characters keeps
// limit - 1 of them, without trailing blanks, and ends with "…".
std::string clean_label(std::string_view text, std::size_t limit);

}  // namespace j8::text

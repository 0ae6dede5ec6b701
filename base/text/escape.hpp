#pragma once
// Escaping of text that other devices, services or callers supply, before it
// is shown to a person or logged.

#include <string>
#include <string_view>

namespace j8::text {

// Copies text, writing every character that could disguise how the line
// looks as "\u{<lowercase hex>}": characters below U+0020, a fixed set of
// invisible and deceptive characters, and the Cc, Cf, Zl, Zp, Co, Cs and
// unassigned characters of Unicode 16.0. Of a run of combining marks only the
// first two are kept; escaped characters do not end a run. Invalid UTF-8
// comes out as U+FFFD. Never fails.
std::string escape_untrusted(std::string_view text);

// True for the characters escape_untrusted writes as "\u{...}" (combining
// marks aside, which it escapes only beyond a run of two).
bool is_escaped_untrusted(char32_t cp) noexcept;

// True for the characters escaped whatever their category (they render as
// nothing or as blank space).
bool is_invisible_or_deceptive(char32_t cp) noexcept;

// Appends "\u{<lowercase hex>}".
void append_unicode_escape(std::string& out, char32_t cp);

}  // namespace j8::text

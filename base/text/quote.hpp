#pragma once
// Quoted forms of texts for messages, logs and descriptions.

#include <string>
#include <string_view>

namespace j8::text {

// The debug form of a text, as Rust's `{:?}` writes a string: in double
// quotes, with \" \\ \t \r \n \0, and "\u{<lowercase hex>}" for every other
// control character, every character without a printable form (categories
// Cc Cf Cs Co Cn Zl Zp, and Zs other than the blank) and every combining
// character (Grapheme_Extend). Invalid UTF-8 shows as U+FFFD.
std::string debug_quoted(std::string_view text);
void append_debug_quoted(std::string& out, std::string_view text);

// A JSON string literal with its quotes: \" \\ \b \f \n \r \t, "\u00xx" for
// other characters below U+0020, every other byte unchanged.
void append_json_string(std::string& out, std::string_view text);

// The text itself when it is not empty and holds only ASCII letters, digits
// and "-_./=:,@%+~"; otherwise its JSON string literal, invalid UTF-8 shown
// as U+FFFD, and the non-ASCII characters escape_untrusted escapes (format
// characters such as right-to-left overrides) written "\u{<hex>}" as it
// writes them.
std::string shell_quote(std::string_view text);

// Every double quote replaced by an apostrophe.
std::string apostrophe_form(std::string_view text);

}  // namespace j8::text

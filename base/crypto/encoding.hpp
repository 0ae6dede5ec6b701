// Base64 (RFC 4648, standard and URL-safe alphabets) and hexadecimal text.
// Decoders are strict: no white space (callers trim), no characters outside
// the alphabet, canonical padding, and zero bits after the last whole byte.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/bytes.hpp"

namespace j8::crypto {

enum class Base64Alphabet : std::uint8_t { Standard, UrlSafe };

enum class Base64Padding : std::uint8_t {
  Padded,    // "=" up to a multiple of four characters, required when decoding
  Unpadded,  // no "=" at all; decoding refuses one
  Optional,  // decoding only: either canonical form
};

std::string base64_encode(ByteView data, Base64Alphabet alphabet = Base64Alphabet::Standard,
                          Base64Padding padding = Base64Padding::Padded);
// The same into storage of the caller's, base64_size(data.size(), padding)
// characters at `out`.
std::size_t base64_size(std::size_t bytes, Base64Padding padding = Base64Padding::Padded);
void base64_encode_to(ByteView data, char* out, Base64Alphabet alphabet = Base64Alphabet::Standard,
                      Base64Padding padding = Base64Padding::Padded);
std::optional<Bytes> base64_decode(std::string_view text,
                                   Base64Alphabet alphabet = Base64Alphabet::Standard,
                                   Base64Padding padding = Base64Padding::Padded);

// URL-safe alphabet without padding, the form of ids and keys in URLs.
std::string base64url_encode(ByteView data);
std::optional<Bytes> base64url_decode(std::string_view text);

// Lowercase, two digits per byte.
std::string hex_encode(ByteView data);
// An even number of digits 0-9, a-f, A-F; anything else gives nothing.
std::optional<Bytes> hex_decode(std::string_view text);

}  // namespace j8::crypto

// BLAKE2s (RFC 7693) on OpenSSL: the plain 32-byte digest and the keyed form
// with a tag of 1 to 32 bytes. Byte conventions: see bytes.hpp. Wrong sizes
// and failures of the library are thrown as j8::Error.
#pragma once

#include <span>

#include "base/crypto/bytes.hpp"

namespace j8::crypto {

inline constexpr std::size_t kBlake2sMaxLen = 32;

Digest32 blake2s_256(ByteView data);

// Keyed BLAKE2s: key of 1 to 32 bytes; the tag fills `out`, 1 to 32 bytes
// (the tag length is a parameter of the hash, not a truncation).
void blake2s_mac(std::span<std::uint8_t> out, ByteView key, ByteView data);

}  // namespace j8::crypto

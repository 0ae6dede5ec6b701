// ChaCha20-Poly1305 AEAD, IETF variant (RFC 8439): 256-bit key, 96-bit nonce,
// 16-byte tag appended to the ciphertext. A nonce must never repeat under one key.
#pragma once

#include <optional>

#include "base/crypto/bytes.hpp"

namespace j8::crypto {

inline constexpr std::size_t kAeadKeyLen = 32;
inline constexpr std::size_t kAeadNonceLen = 12;
inline constexpr std::size_t kAeadTagLen = 16;

using AeadNonce = std::array<std::uint8_t, kAeadNonceLen>;

// Ciphertext followed by the tag (plaintext.size() + kAeadTagLen bytes).
Bytes aead_seal(const Key32& key, const AeadNonce& nonce, ByteView aad, ByteView plaintext);

// The plaintext, or nothing when the input is shorter than a tag or the tag
// does not match key, nonce, additional data and ciphertext.
std::optional<Bytes> aead_open(const Key32& key, const AeadNonce& nonce, ByteView aad,
                               ByteView ciphertext_and_tag);

}  // namespace j8::crypto

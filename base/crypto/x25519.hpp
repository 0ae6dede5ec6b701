// X25519 key agreement (RFC 7748) on libsodium.
#pragma once

#include <optional>

#include "base/crypto/bytes.hpp"

namespace j8::crypto {

inline constexpr std::size_t kX25519KeyLen = 32;

struct X25519KeyPair {
  Key32 secret_key{};
  Key32 public_key{};
};

X25519KeyPair x25519_generate();
X25519KeyPair x25519_from_secret(const Key32& secret_key);

// The shared secret with a peer's public key. Nothing for a key that is not
// 32 bytes or whose result is all zeros (a small-order point: the peer would
// know the secret without our key).
std::optional<Key32> x25519_shared_secret(const Key32& secret_key, ByteView peer_public_key);

}  // namespace j8::crypto

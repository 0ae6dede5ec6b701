// Ed25519 signatures (RFC 8032) on libsodium, with strict verification:
// small-order and non-canonical public keys, non-canonical signatures and
// small-order R are refused.
#pragma once

#include "base/crypto/bytes.hpp"

namespace j8::crypto {

inline constexpr std::size_t kEd25519SeedLen = 32;
inline constexpr std::size_t kEd25519PublicKeyLen = 32;
inline constexpr std::size_t kEd25519SignatureLen = 64;

using Ed25519Seed = std::array<std::uint8_t, kEd25519SeedLen>;
using Ed25519PublicKey = std::array<std::uint8_t, kEd25519PublicKeyLen>;
using Ed25519Signature = std::array<std::uint8_t, kEd25519SignatureLen>;

// A signing key: the 32-byte private seed and its public key.
struct Ed25519KeyPair {
  Ed25519Seed seed{};
  Ed25519PublicKey public_key{};
};

Ed25519KeyPair ed25519_from_seed(const Ed25519Seed& seed);
// A new key pair from the system's random source.
Ed25519KeyPair ed25519_generate();

Ed25519Signature ed25519_sign(const Ed25519KeyPair& key, ByteView message);

// False for a wrong length of key or signature as well as for a bad signature.
bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature);

}  // namespace j8::crypto

/*
 * Derives X25519 key pairs and shared secrets with libsodium. Generation feeds 32 random bytes
 * into the same path as a given secret key, so both kinds of pair are built alike. A failure to
 * build a pair throws, while an unusable peer key gives an empty result.
 */
#include "base/crypto/x25519.hpp"

#include <sodium.h>

#include "base/crypto/random.hpp"
#include "base/crypto/sodium_init.hpp"
#include "base/error/error.hpp"

namespace j8::crypto {

// libsodium works on raw pointers without lengths, so the key arrays must match its sizes exactly.
static_assert(crypto_scalarmult_BYTES == kX25519KeyLen);
static_assert(crypto_scalarmult_SCALARBYTES == kX25519KeyLen);

X25519KeyPair x25519_generate() { return x25519_from_secret(random_array<kX25519KeyLen>()); }

X25519KeyPair x25519_from_secret(const Key32& secret_key) {
  detail::ensure_sodium();
  X25519KeyPair pair;
  // Kept as given: libsodium clamps the scalar on its own copy during the multiplication.
  pair.secret_key = secret_key;
  if (crypto_scalarmult_base(pair.public_key.data(), secret_key.data()) != 0)
    throw Error("X25519 key generation failed");
  return pair;
}

std::optional<Key32> x25519_shared_secret(const Key32& secret_key, ByteView peer_public_key) {
  // Must come before the multiplication, which reads 32 bytes from the peer's pointer whatever the
  // view's size.
  if (peer_public_key.size() != kX25519KeyLen) return std::nullopt;
  detail::ensure_sodium();
  Key32 shared;
  // libsodium refuses an all-zero result itself; the check below keeps that
  // guarantee independent of its version.
  if (crypto_scalarmult(shared.data(), secret_key.data(), peer_public_key.data()) != 0)
    return std::nullopt;
  if (sodium_is_zero(shared.data(), shared.size())) return std::nullopt;
  return shared;
}

}  // namespace j8::crypto

#include "base/crypto/ed25519.hpp"

#include <sodium.h>

#include "base/crypto/random.hpp"
#include "base/crypto/sodium_init.hpp"
#include "base/error/error.hpp"

namespace j8::crypto {

static_assert(crypto_sign_SEEDBYTES == kEd25519SeedLen);
static_assert(crypto_sign_PUBLICKEYBYTES == kEd25519PublicKeyLen);
static_assert(crypto_sign_BYTES == kEd25519SignatureLen);

namespace {

// libsodium's secret key: seed followed by the public key.
using SecretKey = std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES>;

struct WipedSecretKey {
  SecretKey bytes{};
  ~WipedSecretKey() { sodium_memzero(bytes.data(), bytes.size()); }
};

}  // namespace

Ed25519KeyPair ed25519_from_seed(const Ed25519Seed& seed) {
  detail::ensure_sodium();
  Ed25519KeyPair pair;
  pair.seed = seed;
  WipedSecretKey sk;
  if (crypto_sign_seed_keypair(pair.public_key.data(), sk.bytes.data(), seed.data()) != 0)
    throw Error("Ed25519 key generation failed");
  return pair;
}

Ed25519KeyPair ed25519_generate() { return ed25519_from_seed(random_array<kEd25519SeedLen>()); }

Ed25519Signature ed25519_sign(const Ed25519KeyPair& key, ByteView message) {
  detail::ensure_sodium();
  // The secret key is derived from the seed again rather than joined with
  // key.public_key: a wrong public key there would give two signatures with
  // the same nonce and different challenges, which reveals the private scalar.
  WipedSecretKey sk;
  Ed25519PublicKey pk;
  if (crypto_sign_seed_keypair(pk.data(), sk.bytes.data(), key.seed.data()) != 0)
    throw Error("Ed25519 signing failed");
  Ed25519Signature sig;
  if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.bytes.data()) != 0)
    throw Error("Ed25519 signing failed");
  return sig;
}

bool ed25519_verify(ByteView public_key, ByteView message, ByteView signature) {
  if (public_key.size() != kEd25519PublicKeyLen || signature.size() != kEd25519SignatureLen)
    return false;
  detail::ensure_sodium();
  return crypto_sign_verify_detached(signature.data(), message.data(), message.size(),
                                     public_key.data()) == 0;
}

}  // namespace j8::crypto

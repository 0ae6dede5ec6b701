#include "base/crypto/aead.hpp"

#include <sodium.h>

#include "base/crypto/sodium_init.hpp"
#include "base/error/error.hpp"

namespace j8::crypto {

static_assert(crypto_aead_chacha20poly1305_ietf_KEYBYTES == kAeadKeyLen);
static_assert(crypto_aead_chacha20poly1305_ietf_NPUBBYTES == kAeadNonceLen);
static_assert(crypto_aead_chacha20poly1305_ietf_ABYTES == kAeadTagLen);

Bytes aead_seal(const Key32& key, const AeadNonce& nonce, ByteView aad, ByteView plaintext) {
  detail::ensure_sodium();
  Bytes out(plaintext.size() + kAeadTagLen);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &out_len, plaintext.data(),
                                                plaintext.size(), aad.data(), aad.size(), nullptr,
                                                nonce.data(), key.data()) != 0)
    throw Error("ChaCha20-Poly1305 encryption failed");
  out.resize(out_len);
  return out;
}

std::optional<Bytes> aead_open(const Key32& key, const AeadNonce& nonce, ByteView aad,
                               ByteView ciphertext_and_tag) {
  if (ciphertext_and_tag.size() < kAeadTagLen) return std::nullopt;
  detail::ensure_sodium();
  Bytes out(ciphertext_and_tag.size() - kAeadTagLen);
  unsigned long long out_len = 0;
  if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &out_len, nullptr,
                                                ciphertext_and_tag.data(),
                                                ciphertext_and_tag.size(), aad.data(), aad.size(),
                                                nonce.data(), key.data()) != 0)
    return std::nullopt;
  out.resize(out_len);
  return out;
}

}  // namespace j8::crypto

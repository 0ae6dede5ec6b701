#include "base/crypto/aead.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <new>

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

namespace j8::crypto {

struct AeadStream::Impl {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Direction direction;
  Key32 key{};
  bool keyed = false;
  explicit Impl(Direction d) : direction(d) {
    const int enc = d == Direction::Seal ? 1 : 0;
    if (!ctx || EVP_CipherInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, nullptr, nullptr, enc) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      throw std::bad_alloc();
    }
  }
  ~Impl() {
    EVP_CIPHER_CTX_free(ctx);
    sodium_memzero(key.data(), key.size());
  }
};

AeadStream::AeadStream(Direction direction) : impl_(std::make_unique<Impl>(direction)) {}
AeadStream::~AeadStream() = default;
AeadStream::AeadStream(AeadStream&&) noexcept = default;
AeadStream& AeadStream::operator=(AeadStream&&) noexcept = default;

// The key is set only when it differs from the one loaded; the nonce starts
// each message.
void AeadStream::load(const Key32& key, const AeadNonce& nonce) {
  Impl& i = *impl_;
  const int enc = i.direction == Direction::Seal ? 1 : 0;
  bool ok;
  if (!i.keyed || std::memcmp(i.key.data(), key.data(), key.size()) != 0) {
    i.keyed = false;
    ok = EVP_CipherInit_ex(i.ctx, nullptr, nullptr, key.data(), nonce.data(), enc) == 1;
    if (ok) {
      i.key = key;
      i.keyed = true;
    }
  } else {
    ok = EVP_CipherInit_ex(i.ctx, nullptr, nullptr, nullptr, nonce.data(), enc) == 1;
  }
  if (!ok) throw Error("ChaCha20-Poly1305: the key or nonce was refused");
}

void AeadStream::seal(const Key32& key, const AeadNonce& nonce, ByteView aad, std::initializer_list<ByteView> pieces,
                      std::uint8_t* out, std::uint8_t* tag) {
  load(key, nonce);
  EVP_CIPHER_CTX* ctx = impl_->ctx;
  int len = 0;
  bool ok = aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  for (ByteView p : pieces) {
    if (!ok || p.empty()) continue;
    ok = EVP_EncryptUpdate(ctx, out, &len, p.data(), static_cast<int>(p.size())) == 1;
    out += p.size();
  }
  if (!ok || EVP_EncryptFinal_ex(ctx, out, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kAeadTagLen), tag) != 1)
    throw Error("ChaCha20-Poly1305 encryption failed");
}

bool AeadStream::open(const Key32& key, const AeadNonce& nonce, ByteView aad, ByteView ciphertext,
                      const std::uint8_t* tag, std::initializer_list<std::span<std::uint8_t>> out) {
  load(key, nonce);
  EVP_CIPHER_CTX* ctx = impl_->ctx;
  int len = 0;
  bool ok = aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  for (auto p : out) {
    const std::size_t take = std::min(p.size(), ciphertext.size());
    if (!ok || take == 0) continue;
    ok = EVP_DecryptUpdate(ctx, p.data(), &len, ciphertext.data(), static_cast<int>(take)) == 1;
    ciphertext = ciphertext.subspan(take);
  }
  std::uint8_t t[kAeadTagLen], end[kAeadTagLen];
  std::memcpy(t, tag, kAeadTagLen);
  return ok && ciphertext.empty() &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen), t) == 1 &&
         EVP_DecryptFinal_ex(ctx, end, &len) == 1;
}

}  // namespace j8::crypto

#include "base/crypto/aead.hpp"

#include <openssl/crypto.h>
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

// libsodium's IETF ChaCha20 needs no context: OpenSSL's looks its cipher up
// and builds a context on every call, which cost more than the XOR itself
// for the short payloads this serves.
void chacha20_xor(const Key32& key, const AeadNonce& nonce, std::span<std::uint8_t> data, std::uint32_t counter) {
  if (data.empty()) return;
  detail::ensure_sodium();
  if (crypto_stream_chacha20_ietf_xor_ic(data.data(), data.data(), data.size(), nonce.data(), counter, key.data()) !=
      0) {
    throw Error("ChaCha20 failed");
  }
}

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

namespace {

// The bulk path of OpenSSL's ChaCha20 takes 16 blocks (1 KiB) at a time
// from where an update begins: an update that starts a few bytes into the
// message (a record's 8-byte head before its payload) leaves a tail of up
// to 1 KiB to the slow path, on every record. The message's first 1 KiB,
// across a small first piece, goes through this buffer in one update, so
// that the rest begins on a 1 KiB boundary.
constexpr std::size_t kJoinRun = 1024;

}  // namespace

void AeadStream::seal(const Key32& key, const AeadNonce& nonce, ByteView aad, std::initializer_list<ByteView> pieces,
                      std::uint8_t* out, std::uint8_t* tag) {
  load(key, nonce);
  EVP_CIPHER_CTX* ctx = impl_->ctx;
  int len = 0;
  bool ok = aad.empty() || EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1;
  auto p = pieces.begin();
  ByteView rest = p != pieces.end() ? *p++ : ByteView{};
  if (ok && !rest.empty() && rest.size() < kJoinRun && p != pieces.end()) {
    alignas(64) std::uint8_t joint[kJoinRun];
    std::size_t held = 0;
    for (;;) {
      const std::size_t take = std::min(rest.size(), kJoinRun - held);
      if (take > 0) std::memcpy(joint + held, rest.data(), take);
      held += take;
      rest = rest.subspan(take);
      if (held == kJoinRun || !rest.empty() || p == pieces.end()) break;
      rest = *p++;
    }
    ok = EVP_EncryptUpdate(ctx, out, &len, joint, static_cast<int>(held)) == 1;
    OPENSSL_cleanse(joint, held);
    out += held;
  }
  for (;;) {
    if (ok && !rest.empty()) {
      ok = EVP_EncryptUpdate(ctx, out, &len, rest.data(), static_cast<int>(rest.size())) == 1;
      out += rest.size();
    }
    if (p == pieces.end()) break;
    rest = *p++;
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
  auto p = out.begin();
  std::span<std::uint8_t> room = p != out.end() ? *p++ : std::span<std::uint8_t>{};
  if (ok && !room.empty() && room.size() < kJoinRun && p != out.end() && ciphertext.size() > room.size()) {
    // The first 1 KiB opened in one update, then spread over the pieces.
    alignas(64) std::uint8_t joint[kJoinRun];
    const std::size_t n = std::min(ciphertext.size(), kJoinRun);
    ok = EVP_DecryptUpdate(ctx, joint, &len, ciphertext.data(), static_cast<int>(n)) == 1;
    ciphertext = ciphertext.subspan(n);
    std::size_t given = 0;
    while (given < n) {
      if (room.empty()) {
        if (p == out.end()) break;
        room = *p++;
        continue;
      }
      const std::size_t take = std::min(room.size(), n - given);
      std::memcpy(room.data(), joint + given, take);
      given += take;
      room = room.subspan(take);
    }
    OPENSSL_cleanse(joint, n);
    ok = ok && given == n;
  }
  for (;;) {
    const std::size_t take = std::min(room.size(), ciphertext.size());
    if (ok && take > 0) {
      ok = EVP_DecryptUpdate(ctx, room.data(), &len, ciphertext.data(), static_cast<int>(take)) == 1;
      ciphertext = ciphertext.subspan(take);
    }
    if (p == out.end()) break;
    room = *p++;
  }
  std::uint8_t t[kAeadTagLen], end[kAeadTagLen];
  std::memcpy(t, tag, kAeadTagLen);
  return ok && ciphertext.empty() &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kAeadTagLen), t) == 1 &&
         EVP_DecryptFinal_ex(ctx, end, &len) == 1;
}

}  // namespace j8::crypto

// ChaCha20-Poly1305 AEAD, IETF variant (RFC 8439): 256-bit key, 96-bit nonce,
// 16-byte tag appended to the ciphertext. A nonce must never repeat under one key.
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <span>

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

// XORs `data` in place with the ChaCha20 (RFC 8439) key stream of key and
// nonce, block counter from `counter` (the AEAD's ciphertext starts at 1):
// encryption and decryption alike. It carries no tag: callers authenticate
// the ciphertext themselves.
void chacha20_xor(const Key32& key, const AeadNonce& nonce, std::span<std::uint8_t> data, std::uint32_t counter = 0);

// One direction of a run of messages under keys that change rarely (records
// under epoch keys): the OpenSSL context keeps the key loaded, so a message
// pays only its nonce, one update per piece and the tag. Used by one thread
// at a time; the key held is wiped when it changes and at destruction.
class AeadStream {
 public:
  enum class Direction : std::uint8_t { Seal, Open };
  explicit AeadStream(Direction direction);
  ~AeadStream();
  AeadStream(AeadStream&&) noexcept;
  AeadStream& operator=(AeadStream&&) noexcept;

  // Seals the pieces, in order, into `out` (as long as all of them; a piece
  // may be `out` itself, sealed in place) and writes the tag to `tag`.
  void seal(const Key32& key, const AeadNonce& nonce, ByteView aad, std::initializer_list<ByteView> pieces,
            std::uint8_t* out, std::uint8_t* tag);
  // Opens `ciphertext` (without its tag) into the pieces of `out`, in order,
  // which hold exactly its length. False when the tag does not match: what
  // was written then must not be used.
  bool open(const Key32& key, const AeadNonce& nonce, ByteView aad, ByteView ciphertext, const std::uint8_t* tag,
            std::initializer_list<std::span<std::uint8_t>> out);

 private:
  void load(const Key32& key, const AeadNonce& nonce);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace j8::crypto

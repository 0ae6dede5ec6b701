// SHA-256, HMAC-SHA256 (RFC 2104) and HKDF-SHA256 (RFC 5869), on OpenSSL.
// Byte conventions: see bytes.hpp. Failures of the library itself (which do
// not happen with valid arguments) are thrown as j8::Error.
#pragma once

#include <memory>

#include "base/crypto/bytes.hpp"

namespace j8::crypto {

inline constexpr std::size_t kSha256Len = 32;
// The most HKDF-SHA256 can expand to: 255 blocks of the hash length.
inline constexpr std::size_t kHkdfSha256MaxLen = 255 * kSha256Len;

Digest32 sha256(ByteView data);

// Incremental SHA-256. Not copyable; one object per thread.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(Sha256&&) noexcept;
  Sha256& operator=(Sha256&&) noexcept;

  Sha256& update(ByteView data);
  // Ends this hash; the object starts a new, empty one afterwards.
  Digest32 finalize();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Digest32 hmac_sha256(ByteView key, ByteView message);

// Incremental HMAC-SHA256 over a message given in pieces.
class HmacSha256 {
 public:
  explicit HmacSha256(ByteView key);
  ~HmacSha256();
  HmacSha256(HmacSha256&&) noexcept;
  HmacSha256& operator=(HmacSha256&&) noexcept;

  HmacSha256& update(ByteView data);
  // Ends this MAC; the object must not be used afterwards.
  Digest32 finalize();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// HKDF-Extract: the pseudorandom key. An empty salt means the hash length of zeros.
Digest32 hkdf_extract(ByteView salt, ByteView ikm);
// HKDF-Expand of a pseudorandom key to out_len bytes (at most kHkdfSha256MaxLen,
// else j8::Error).
Bytes hkdf_expand(ByteView prk, ByteView info, std::size_t out_len);
// Extract then expand.
Bytes hkdf(ByteView salt, ByteView ikm, ByteView info, std::size_t out_len);

}  // namespace j8::crypto

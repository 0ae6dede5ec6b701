/*
 * Wraps the BLAKE3 C library's incremental hasher. Its state lives in the object's own byte array,
 * which raw() views as the library's type, so users of the header do not need blake3.h. The
 * one-shot functions chain a temporary hasher through update and finalize.
 */
#include "base/crypto/blake3.hpp"

#include <blake3.h>

namespace j8::crypto {

struct Blake3Hasher::Raw : blake3_hasher {};

// The number repeats the private kStateSize, which is out of reach here; change both together.
static_assert(sizeof(blake3_hasher) <= 1912, "Blake3Hasher::kStateSize is too small");
static_assert(alignof(blake3_hasher) <= 8);
// Copying a Blake3Hasher copies the bytes of state_, which is valid only for such a type.
static_assert(std::is_trivially_copyable_v<blake3_hasher>);

Blake3Hasher::Raw& Blake3Hasher::raw() { return *reinterpret_cast<Raw*>(state_); }
const Blake3Hasher::Raw& Blake3Hasher::raw() const { return *reinterpret_cast<const Raw*>(state_); }

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(&raw()); }

Blake3Hasher Blake3Hasher::keyed(const Key32& key) {
  Blake3Hasher h;
  blake3_hasher_init_keyed(&h.raw(), key.data());
  return h;
}

Blake3Hasher& Blake3Hasher::update(ByteView data) {
  blake3_hasher_update(&raw(), data.data(), data.size());
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(&raw(), out.data(), out.size());
  return out;
}

void Blake3Hasher::finalize(std::span<std::uint8_t> out) const {
  // A 64-byte output begins with the 32 bytes of the ordinary digest.
  blake3_hasher_finalize(&raw(), out.data(), out.size());
}

Bytes Blake3Hasher::finalize(std::size_t out_len) const {
  Bytes out(out_len);
  finalize(std::span<std::uint8_t>(out));
  return out;
}

void Blake3Hasher::reset() { blake3_hasher_reset(&raw()); }

Blake3Digest blake3(ByteView data) { return Blake3Hasher().update(data).finalize(); }

Blake3Digest blake3_keyed(const Key32& key, ByteView data) {
  return Blake3Hasher::keyed(key).update(data).finalize();
}

}  // namespace j8::crypto

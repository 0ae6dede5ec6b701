/*
 * Fills the caller's storage or a new buffer from libsodium; even an empty request initialises the
 * library and can throw.
 */
#include "base/crypto/random.hpp"

#include <sodium.h>

#include "base/crypto/sodium_init.hpp"

namespace j8::crypto {

void random_bytes(std::span<std::uint8_t> out) {
  detail::ensure_sodium();
  if (!out.empty()) randombytes_buf(out.data(), out.size());
}

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  random_bytes(std::span<std::uint8_t>(out));
  return out;
}

}  // namespace j8::crypto

/*
 * Compares two byte ranges with CRYPTO_memcmp once their lengths match; the text overload converts
 * its arguments and takes the same path.
 */
#include "base/crypto/constant_time.hpp"

#include <openssl/crypto.h>

namespace j8::crypto {

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool constant_time_equal(std::string_view a, std::string_view b) {
  return constant_time_equal(as_bytes(a), as_bytes(b));
}

}  // namespace j8::crypto

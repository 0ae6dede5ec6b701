#include "base/crypto/openssl_exit.hpp"

#include <openssl/crypto.h>

namespace j8::crypto {

void keep_openssl_through_exit() {
  // Only the first initialisation's options count; a failure leaves the
  // default, which is what a later use would get anyway.
  (void)OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace j8::crypto

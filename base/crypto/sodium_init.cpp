/*
 * Runs sodium_init once and keeps the outcome, so a failure throws on every call.
 */
#include "base/crypto/sodium_init.hpp"

#include <sodium.h>

#include "base/error/error.hpp"

namespace j8::crypto::detail {

void ensure_sodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("cannot initialise libsodium");
}

}  // namespace j8::crypto::detail

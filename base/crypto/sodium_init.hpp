// Internal: libsodium must be initialised once before use.
#pragma once

namespace j8::crypto::detail {

// Thread-safe and cheap after the first call. Throws j8::Error when libsodium
// cannot start (no random source).
void ensure_sodium();

}  // namespace j8::crypto::detail

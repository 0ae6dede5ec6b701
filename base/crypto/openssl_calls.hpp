// Helpers of the files that call OpenSSL's digest and MAC functions.
#pragma once

#include <cstdint>

#include <fmt/format.h>

#include "base/crypto/bytes.hpp"
#include "base/error/error.hpp"

namespace j8::crypto::detail {

inline void check(int ok, const char* what) {
  if (ok != 1) throw Error(fmt::format("{} failed in OpenSSL", what));
}

// OpenSSL takes a non-null pointer even for empty input.
inline const std::uint8_t* data_or_empty(ByteView v) {
  static const std::uint8_t empty = 0;
  return v.empty() ? &empty : v.data();
}

}  // namespace j8::crypto::detail

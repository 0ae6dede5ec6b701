// Helpers of the crypto tests.
#pragma once

#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"

namespace j8::crypto::testing_util {

// Throws on a mistyped vector, so that it ends the test instead of passing as empty bytes.
inline Bytes unhex(std::string_view text) {
  auto b = hex_decode(text);
  if (!b) throw std::invalid_argument("bad hex in test: " + std::string(text));
  return *b;
}

template <std::size_t N>
std::array<std::uint8_t, N> unhex_array(std::string_view text) {
  // The size is checked before the copy, which would otherwise overrun the array or leave part of
  // it unset.
  const Bytes b = unhex(text);
  if (b.size() != N) throw std::invalid_argument("wrong length in test: " + std::string(text));
  std::array<std::uint8_t, N> out;
  std::copy(b.begin(), b.end(), out.begin());
  return out;
}

}  // namespace j8::crypto::testing_util

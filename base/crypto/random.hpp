// The system's cryptographic random source (libsodium's randombytes).
#pragma once

#include "base/crypto/bytes.hpp"

namespace j8::crypto {

void random_bytes(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

template <std::size_t N>
std::array<std::uint8_t, N> random_array() {
  std::array<std::uint8_t, N> out;
  random_bytes(std::span<std::uint8_t>(out));
  return out;
}

}  // namespace j8::crypto

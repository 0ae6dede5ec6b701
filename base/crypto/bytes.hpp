// Byte conventions of the crypto module: inputs are read-only spans of bytes
// (text converts with as_bytes), owned results are std::vector<std::uint8_t>,
// fixed-size results (digests, keys, nonces) are std::array<std::uint8_t, N>.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace j8::crypto {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using Digest32 = std::array<std::uint8_t, 32>;
using Key32 = std::array<std::uint8_t, 32>;

// The bytes of a text, without copying; the view lives as long as the text.
inline ByteView as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The bytes as a text (for example a decoded UTF-8 payload).
inline std::string to_string(ByteView bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace j8::crypto

// BLAKE2s (RFC 7693), plain and keyed, with outputs of 1 to 32 bytes. Used for
// the mac1 tag of LAN handshake messages (keyed, 32-byte key, 16-byte tag).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace j8::connect {

// key: 0 to 32 bytes; out: 1 to 32 bytes.
void blake2s(std::span<std::uint8_t> out, std::span<const std::uint8_t> key,
             std::span<const std::uint8_t> data);

}  // namespace j8::connect

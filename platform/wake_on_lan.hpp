// Wake-on-LAN's pieces shared by the daemon and the desktop app: the reading
// of a MAC address, the 102-byte magic packet and its broadcast send.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace j8::platform {

using MacBytes = std::array<std::uint8_t, 6>;
using MagicPacket = std::array<std::uint8_t, 102>;

// Six bytes as "aa:bb:cc:dd:ee:ff", "aa-bb-...", "aabb.ccdd.eeff" or twelve
// hex digits (blanks around it allowed), not all zeros or all ones; or the
// refusal text.
std::variant<MacBytes, std::string> parse_mac(std::string_view text);

// Six bytes 0xFF, then the address sixteen times.
MagicPacket magic_packet(const MacBytes& mac);

// One datagram with broadcasting on, from `local` (host order; 0 is any
// address, port chosen by the system) to `to`:`port`. Nothing, or the
// system's error text "<text> (os error N)". Blocking, but never waits long.
std::optional<std::string> send_magic_packet(const MagicPacket& packet, std::uint32_t local, std::uint32_t to,
                                             std::uint16_t port);

}  // namespace j8::platform

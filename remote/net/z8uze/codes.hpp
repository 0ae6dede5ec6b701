// Short forms people compare and type: key fingerprints, device check codes,
// pairing codes, and the rule for device and account names. Pure; a typed
// text that cannot be read gives false or nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto/bytes.hpp"

namespace j8::z8uze {

inline constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

using PairingSecret = std::array<std::uint8_t, 7>;

// "xxxx-xxxx-xxxx-xxxx": the first 16 hex digits of the SHA-256 of the text.
std::string fingerprint(std::string_view text);
// Four characters from the first 20 bits of SHA-256("j8-device-check-v1\n" + id).
std::string device_check_code_text(std::string_view device_id);
// Blanks, dashes and letter case ignored; I and L read as 1, O as 0.
bool verify_device_check_code(std::string_view device_id, std::string_view typed);

std::array<std::uint8_t, 3> pairing_check_bytes(std::string_view account, std::string_view device,
                                                const PairingSecret& secret);
// Four groups of four Crockford characters: the secret and its check bytes.
std::string format_pairing_code(std::string_view account, std::string_view device, const PairingSecret& secret);
std::optional<std::array<std::uint8_t, 10>> parse_pairing_code(std::string_view typed);
std::optional<PairingSecret> check_pairing_code(std::string_view account, std::string_view device,
                                                std::string_view typed);

// 1 to 64 characters, no blanks at either end, no control, format, bidi or
// private-use characters.
bool valid_device_name(std::string_view name);

}  // namespace j8::z8uze

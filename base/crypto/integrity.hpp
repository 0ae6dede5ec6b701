// Key fingerprints and the integrity tag of the daemon's security files.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/bytes.hpp"

namespace j8::crypto {

// Domain labels of the integrity tag, one per security file.
inline constexpr std::string_view kPolicyTagLabel = "j8-policy-v1";
inline constexpr std::string_view kApproversTagLabel = "j8-approvers-v1";
inline constexpr std::string_view kJoinedTagLabel = "j8-joined-v1";

// First 8 bytes of the SHA-256 of the raw key bytes, as 16 lowercase hex digits.
std::string key_fingerprint(ByteView raw_public_key);

// HMAC-SHA256 with the key over label, one line feed and body.
Digest32 integrity_tag(ByteView key, std::string_view label, ByteView body);
// The tag as stored in files: 64 lowercase hexadecimal digits.
std::string integrity_tag_hex(ByteView key, std::string_view label, ByteView body);
// True when the stored text equals the tag's hex text exactly (uppercase
// does not match). Compares in constant time.
bool verify_integrity_tag(ByteView key, std::string_view label, ByteView body,
                          std::string_view stored_tag);

}  // namespace j8::crypto

/*
 * Derives short key fingerprints and labelled HMAC tags, and checks a stored tag by recomputing
 * its hex text.
 */
#include "base/crypto/integrity.hpp"

#include "base/crypto/constant_time.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"

namespace j8::crypto {

std::string key_fingerprint(ByteView raw_public_key) {
  const Digest32 digest = sha256(raw_public_key);
  return hex_encode(ByteView(digest).first(8));
}

Digest32 integrity_tag(ByteView key, std::string_view label, ByteView body) {
  HmacSha256 mac(key);
  // The line feed ends the label, so label "ab" with body "c" and label "a" with body "bc" feed
  // the MAC different bytes.
  mac.update(as_bytes(label)).update(as_bytes("\n")).update(body);
  return mac.finalize();
}

std::string integrity_tag_hex(ByteView key, std::string_view label, ByteView body) {
  return hex_encode(integrity_tag(key, label, body));
}

bool verify_integrity_tag(ByteView key, std::string_view label, ByteView body,
                          std::string_view stored_tag) {
  return constant_time_equal(integrity_tag_hex(key, label, body), stored_tag);
}

}  // namespace j8::crypto

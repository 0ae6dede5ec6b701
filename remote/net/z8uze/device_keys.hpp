// A device's key set: the Ed25519 identity key that names the device and
// signs everything it says, and its X25519 key with a sequence number. All
// binary values in account texts are strict URL-safe Base64 without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/crypto/bytes.hpp"
#include "base/crypto/ed25519.hpp"

namespace j8::z8uze {

// URL-safe Base64 without padding; the decoder accepts only the canonical
// text (no "=", no other alphabet, zero unused bits).
std::string b64(crypto::ByteView bytes);
std::optional<crypto::Bytes> unb64(std::string_view text);
// Decodes to exactly 32 bytes, else nothing.
std::optional<crypto::Key32> unb64_key(std::string_view text);

// Overwrites the bytes with zeros in a way the compiler keeps.
void wipe(void* data, std::size_t size) noexcept;

class DeviceKeys {
 public:
  // Fresh keys from the system's random source; x_seq 1.
  static DeviceKeys generate();
  // Nothing unless both texts are the canonical form of 32 bytes.
  static std::optional<DeviceKeys> from_secret_texts(std::string_view ed_secret, std::string_view x_secret,
                                                     std::uint32_t x_seq);

  DeviceKeys(const DeviceKeys&) = default;
  DeviceKeys& operator=(const DeviceKeys&) = default;
  ~DeviceKeys();

  // (ed seed, x secret), 43 characters each.
  std::pair<std::string, std::string> secret_texts() const;
  // The device id: the public identity key, 43 characters.
  std::string device_id() const;
  // Deterministic Ed25519 over the bytes, 86 characters.
  std::string sign_b64(crypto::ByteView message) const;
  std::string sign_b64(std::string_view message) const { return sign_b64(crypto::as_bytes(message)); }
  crypto::Ed25519Signature sign(crypto::ByteView message) const;
  // The X25519 public key of the (clamped) secret.
  crypto::Key32 x_public() const;
  std::string x_pub_b64() const { return b64(x_public()); }

  const crypto::Ed25519KeyPair& identity() const noexcept { return ed_; }
  const crypto::Key32& x_secret() const noexcept { return x_secret_; }
  std::uint32_t x_seq() const noexcept { return x_seq_; }

 private:
  DeviceKeys(crypto::Ed25519KeyPair ed, crypto::Key32 x, std::uint32_t seq) : ed_(ed), x_secret_(x), x_seq_(seq) {}
  crypto::Ed25519KeyPair ed_;
  crypto::Key32 x_secret_{};
  std::uint32_t x_seq_ = 1;
};

}  // namespace j8::z8uze

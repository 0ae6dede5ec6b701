/*
 * Holds a device's two secret keys and derives its texts, signatures and public keys from them.
 * generate and from_secret_texts both copy the keys into a new object and then wipe their own
 * copies, and the destructor wipes the object's. secret_texts gives what from_secret_texts reads
 * back; x_seq is not in it and must be kept separately.
 */
#include "remote/net/z8uze/device_keys.hpp"

#include <cstring>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "base/crypto/x25519.hpp"

namespace j8::z8uze {

std::string b64(crypto::ByteView bytes) { return crypto::base64url_encode(bytes); }

std::optional<crypto::Bytes> unb64(std::string_view text) { return crypto::base64url_decode(text); }

std::optional<crypto::Key32> unb64_key(std::string_view text) {
  auto bytes = unb64(text);
  // The size check keeps the copy below within the decoded buffer.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  crypto::Key32 out;
  std::memcpy(out.data(), bytes->data(), 32);
  wipe(bytes->data(), bytes->size());
  return out;
}

void wipe(void* data, std::size_t size) noexcept {
  // Without volatile the compiler could drop writes to memory that is not read again.
  auto* p = static_cast<volatile unsigned char*>(data);
  for (std::size_t i = 0; i < size; ++i) p[i] = 0;
}

DeviceKeys DeviceKeys::generate() {
  auto ed = crypto::ed25519_generate();
  auto x = crypto::random_array<32>();
  DeviceKeys k(ed, x, 1);
  wipe(ed.seed.data(), ed.seed.size());
  wipe(x.data(), x.size());
  return k;
}

std::optional<DeviceKeys> DeviceKeys::from_secret_texts(std::string_view ed_secret, std::string_view x_secret,
                                                        std::uint32_t x_seq) {
  auto seed = unb64_key(ed_secret);
  auto x = unb64_key(x_secret);
  // One text may be good and the other not, so a key that did decode is wiped before giving up.
  if (!seed || !x) {
    if (seed) wipe(seed->data(), seed->size());
    if (x) wipe(x->data(), x->size());
    return std::nullopt;
  }
  DeviceKeys k(crypto::ed25519_from_seed(*seed), *x, x_seq);
  wipe(seed->data(), seed->size());
  wipe(x->data(), x->size());
  return k;
}

DeviceKeys::~DeviceKeys() {
  wipe(ed_.seed.data(), ed_.seed.size());
  wipe(x_secret_.data(), x_secret_.size());
}

std::pair<std::string, std::string> DeviceKeys::secret_texts() const { return {b64(ed_.seed), b64(x_secret_)}; }

std::string DeviceKeys::device_id() const { return b64(ed_.public_key); }

crypto::Ed25519Signature DeviceKeys::sign(crypto::ByteView message) const { return crypto::ed25519_sign(ed_, message); }

std::string DeviceKeys::sign_b64(crypto::ByteView message) const { return b64(sign(message)); }

crypto::Key32 DeviceKeys::x_public() const {
  auto pair = crypto::x25519_from_secret(x_secret_);
  // The pair carries a copy of the secret; only the public half leaves.
  wipe(pair.secret_key.data(), pair.secret_key.size());
  return pair.public_key;
}

}  // namespace j8::z8uze

// The handshake message readers: the responder reading a first message and
// the initiator reading a response, with fixed keys.
#include <cstddef>
#include <cstdint>

#include "base/crypto/sha256.hpp"
#include "base/crypto/x25519.hpp"
#include "remote/shared/j8-connect/handshake.hpp"

using namespace j8::connect;

namespace {
// Both sides' key pairs and ids come from hashes of short fixed labels, so an input meets the same
// static keys in every run.
struct Keys {
  j8::crypto::X25519KeyPair client = j8::crypto::x25519_from_secret(j8::crypto::sha256(j8::crypto::as_bytes("c")));
  j8::crypto::X25519KeyPair machine = j8::crypto::x25519_from_secret(j8::crypto::sha256(j8::crypto::as_bytes("m")));
  std::string client_id = encode_device_id(j8::crypto::sha256(j8::crypto::as_bytes("cid")));
  std::string machine_id = encode_device_id(j8::crypto::sha256(j8::crypto::as_bytes("mid")));
  Bytes prologue = connect_prologue("account", machine_id);
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Keys k;
  ByteView in(data, size);
  try {
    // The lookup approves any static key, so a message that decrypts gets past it to the
    // comparison with the id in the payload.
    respond_handshake(k.machine.secret_key, k.prologue, k.machine_id, in,
                      [](const Key32&) -> std::optional<std::string> { return std::string("x"); });
  } catch (const ConnectError&) {
  }
  // A block of its own, so that a refusal by the responder above doesn't keep the input from the
  // initiator.
  try {
    SessionId sid{};
    auto init = initiate_handshake(k.client.secret_key, k.machine.public_key, k.prologue, k.client_id, k.machine_id, sid);
    // The state is consumed here, which is why each input starts a new initiation.
    complete_handshake(std::move(init), in);
  } catch (const ConnectError&) {
  }
  return 0;
}

// The Noise protocol framework, for the two patterns the connect stack uses:
// Noise_IK_25519_ChaChaPoly_SHA256 and Noise_NKpsk0_25519_ChaChaPoly_SHA256.
// One object runs one handshake on one side; it is used by one task.
// Failures throw NoiseError with the framework's own description.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "remote/shared/j8-connect/wire.hpp"

namespace j8::connect {

using Key32 = std::array<std::uint8_t, 32>;

class NoiseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Overwrites secrets in a way the compiler keeps.
void wipe(void* p, std::size_t n);
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) {
  wipe(a.data(), N);
}

enum class NoisePattern : std::uint8_t { IK, NKpsk0 };

class NoiseHandshake {
 public:
  struct Options {
    NoisePattern pattern = NoisePattern::IK;
    bool initiator = true;
    Bytes prologue;
    std::optional<Key32> static_private;  // own static key (IK both sides; NK responder)
    std::optional<Key32> remote_static;   // IK and NK initiator
    std::optional<Key32> psk;             // NKpsk0
    std::optional<Key32> ephemeral_private;  // tests only: a fixed ephemeral key
  };
  explicit NoiseHandshake(Options options);
  ~NoiseHandshake();
  NoiseHandshake(NoiseHandshake&&) noexcept;
  NoiseHandshake& operator=(NoiseHandshake&&) noexcept;

  // The next handshake message carrying `payload` encrypted (once a key exists).
  Bytes write_message(ByteView payload);
  // The payload of the peer's next message.
  Bytes read_message(ByteView message);
  bool finished() const;
  Key32 handshake_hash() const;
  // k1 (initiator to responder), k2 (responder to initiator). Only once finished.
  std::pair<Key32, Key32> split() const;
  // The peer's static key once known.
  std::optional<Key32> remote_static() const;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace j8::connect

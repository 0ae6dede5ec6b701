// The connect handshake: Noise IK between the dialling device (initiator)
// and the machine it reaches (responder), with the j8c1 payloads, and the
// responder's replay guard. Plain synchronous computations; failures are
// ConnectError values.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "remote/shared/j8-connect/error.hpp"
#include "remote/shared/j8-connect/noise.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"

namespace j8::connect {

using Tai64n = std::array<std::uint8_t, 12>;

// URL-safe Base64 without padding of a 32-byte key (43 characters).
std::optional<Key32> decode_device_id(std::string_view text);
std::string encode_device_id(const Key32& key);

// "j8-connect-v1\n<account id>\n<machine device id>".
Bytes connect_prologue(std::string_view account_id, std::string_view machine_id);

Tai64n tai64n_now();
// X25519(own private, peer public) is not all zeros.
bool valid_static_key(const Key32& own_private, const Key32& peer_public);

// What a finished handshake hands to the record layer. Wiped on destruction.
struct SessionKeys {
  Key32 send_secret{};
  Key32 receive_secret{};
  Key32 resume_key{};
  SessionId session_id{};
  SessionKeys() = default;
  SessionKeys(const SessionKeys&) = default;
  SessionKeys& operator=(const SessionKeys&) = default;
  ~SessionKeys();
};

struct InitiatorState {
  NoiseHandshake noise;
  SessionId session_id{};
  Key32 machine_id{};
  Bytes first_message;  // kept to re-send unchanged
};

InitiatorState initiate_handshake(const Key32& own_private, const Key32& machine_public,
                                  ByteView prologue, std::string_view own_device_id,
                                  std::string_view machine_device_id, const SessionId& session_id);

// The state is consumed either way.
SessionKeys complete_handshake(InitiatorState state, ByteView response);

struct ResponderResult {
  Bytes response;
  Tai64n stamp{};
  Key32 initiator_static{};
  SessionId session_id{};
  std::string initiator_device_id;
  SessionKeys keys;
};

using ApprovalLookup = std::function<std::optional<std::string>(const Key32& static_public)>;

ResponderResult respond_handshake(const Key32& own_private, ByteView prologue,
                                  std::string_view own_device_id, ByteView first_message,
                                  const ApprovalLookup& approved);

// Newest admitted stamp per device; at most 4,096 devices (then emptied).
class ReplayGuard {
 public:
  bool admit(const std::string& device_id, const Tai64n& stamp);
  // Tests: the clock in whole seconds since 1970.
  bool admit_at(const std::string& device_id, const Tai64n& stamp, std::uint64_t now_secs);
  std::size_t size() const { return table_.size(); }

 private:
  std::unordered_map<std::string, Tai64n> table_;
};

// The two payloads, exposed for tests and fuzzing.
Bytes build_init_payload(const Key32& own_id, const Tai64n& stamp, const SessionId& session_id,
                         std::uint16_t version = kProtocolVersion);
Bytes build_response_payload(const Key32& own_id, const SessionId& session_id,
                             std::uint16_t version = kProtocolVersion);

}  // namespace j8::connect

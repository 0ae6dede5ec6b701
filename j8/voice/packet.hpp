// The voice datagram: 22 + n bytes, big-endian, sealed by the first 8 bytes
// of a keyed BLAKE3 hash. An Audio payload travels encrypted with ChaCha20
// under a key drawn from the session token; the tag covers the ciphertext,
// so a receiver checks it before it decrypts anything.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/crypto/bytes.hpp"

namespace j8::voice {

inline constexpr std::size_t kHeaderLen = 14;
inline constexpr std::size_t kTagLen = 8;
inline constexpr std::size_t kMinDatagram = kHeaderLen + kTagLen;
inline constexpr std::size_t kMaxDatagram = 1200;
inline constexpr std::size_t kMaxPayload = kMaxDatagram - kMinDatagram;
inline constexpr std::uint8_t kVersion = 1;

inline constexpr std::uint8_t kFlagHost = 0x01;
inline constexpr std::uint8_t kFlagStereo = 0x04;
inline constexpr std::uint8_t kFlagRedundant = 0x08;

enum class PacketKind : std::uint8_t { Hello = 1, Welcome = 2, Audio = 3, Ping = 4, Pong = 5, Bye = 6 };
enum class PacketError : std::uint8_t { TooShort, TooLong, BadVersion, BadTag, UnknownKind };

struct VoiceHeader {
  PacketKind kind = PacketKind::Hello;
  std::uint32_t session_id = 0;
  std::uint32_t word_a = 0;
  std::uint32_t word_b = 0;
  std::uint8_t flags = 0;
};
struct VoicePacket : VoiceHeader {
  crypto::Bytes payload;  // Audio: decrypted
};

// The session's two keys: the token seals the tags, the payload key (keyed
// BLAKE3 of "j8 voice payload v1" under the token) encrypts Audio payloads.
struct VoiceKeys {
  explicit VoiceKeys(const crypto::Key32& token);
  crypto::Key32 token;
  crypto::Key32 payload;
};

crypto::Bytes encode_voice_packet(PacketKind kind, std::uint32_t session_id, std::uint32_t word_a,
                                  std::uint32_t word_b, std::uint8_t flags, crypto::ByteView payload,
                                  const VoiceKeys& keys);
// The same datagram in `out`, whose room is reused (a frame's send
// allocates nothing once it has grown).
void encode_voice_packet_into(crypto::Bytes& out, PacketKind kind, std::uint32_t session_id, std::uint32_t word_a,
                              std::uint32_t word_b, std::uint8_t flags, crypto::ByteView payload,
                              const VoiceKeys& keys);
std::variant<VoicePacket, PacketError> decode_voice_packet(crypto::ByteView datagram, const VoiceKeys& keys);

// A datagram opened where it lies: the tag checked, an Audio payload
// decrypted in place, `payload` a view into the datagram.
struct VoicePacketView : VoiceHeader {
  crypto::ByteView payload;
};
std::variant<VoicePacketView, PacketError> open_voice_packet(std::span<std::uint8_t> datagram, const VoiceKeys& keys);

// The redundant layout: a 16-bit length, the current packet, the previous
// one; or the current packet alone (flag 0) when there is no previous packet
// or the whole would not fit in a payload.
struct RedundantPayload {
  crypto::Bytes payload;
  std::uint8_t flag = 0;
};
RedundantPayload attach_redundant_frame(crypto::ByteView current, std::optional<crypto::ByteView> previous);
// The same payload in `out` (its room reused); returns the flag.
std::uint8_t attach_redundant_frame_into(crypto::Bytes& out, crypto::ByteView current,
                                         std::optional<crypto::ByteView> previous);

// The primary and, when present, the redundant copy; nothing when the
// length prefix is malformed.
struct SplitPayload {
  crypto::ByteView primary;
  std::optional<crypto::ByteView> redundant;
};
std::optional<SplitPayload> split_redundant_frame(crypto::ByteView payload);

}  // namespace j8::voice

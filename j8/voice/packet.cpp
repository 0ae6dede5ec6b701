/*
 * Builds and opens voice datagrams, and packs a previous frame behind the current one. On the way
 * out the header and payload are laid down, an Audio payload is encrypted where it lies, and the
 * tag is computed last over both. Opening runs the other way: size, version, tag, kind, then
 * decryption. There is no shared state; both ends must hold the same token and derive the nonce
 * from the same header fields.
 */
#include "j8/voice/packet.hpp"

#include <algorithm>

#include "base/crypto/aead.hpp"
#include "base/crypto/blake3.hpp"
#include "base/crypto/constant_time.hpp"

namespace j8::voice {
namespace {

// Most significant byte first: 0x01020304 is appended as 01 02 03 04, the order get32 reads back.
void put32(crypto::Bytes& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 24));
  out.push_back(static_cast<std::uint8_t>(v >> 16));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

std::uint32_t get32(const std::uint8_t* p) {
  // The bytes are widened before the shift, so a first byte of 0x80 or more cannot reach the sign
  // bit of an int.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Session id, direction (the host bit), 3 zero bytes, sequence number: one
// nonce per frame and direction of a session.
crypto::AeadNonce payload_nonce(std::uint32_t session_id, std::uint8_t flags, std::uint32_t sequence) {
  crypto::AeadNonce n{};
  for (int i = 0; i < 4; ++i) n[i] = static_cast<std::uint8_t>(session_id >> (24 - 8 * i));
  // Only the host bit enters the nonce, so the stereo and redundant flags do not alter it. Within
  // one direction of a session a sequence number must therefore not be used for two different
  // payloads.
  n[4] = flags & kFlagHost;
  for (int i = 0; i < 4; ++i) n[8 + i] = static_cast<std::uint8_t>(sequence >> (24 - 8 * i));
  return n;
}

}  // namespace

VoiceKeys::VoiceKeys(const crypto::Key32& t)
    : token(t), payload(crypto::blake3_keyed(t, crypto::as_bytes("j8 voice payload v1"))) {}

void encode_voice_packet_into(crypto::Bytes& out, PacketKind kind, std::uint32_t session_id, std::uint32_t word_a,
                              std::uint32_t word_b, std::uint8_t flags, crypto::ByteView payload,
                              const VoiceKeys& keys) {
  // The payload must not be a view into out, since its bytes are read only after the clear and the
  // header writes. Callers also keep it within kMaxPayload (1200 - 22 = 1178 bytes), or
  // open_voice_packet answers TooLong.
  out.clear();
  out.reserve(kMinDatagram + payload.size());
  // The version takes the high four bits and the kind the low four: version 1 with Audio (3) gives
  // 0x13.
  out.push_back(static_cast<std::uint8_t>((kVersion << 4) | static_cast<std::uint8_t>(kind)));
  put32(out, session_id);
  put32(out, word_a);
  put32(out, word_b);
  out.push_back(flags);
  out.insert(out.end(), payload.begin(), payload.end());
  if (kind == PacketKind::Audio) {
    // This must run before the tag is appended: the subspan reaches to the end of out and would
    // encrypt the tag too.
    crypto::chacha20_xor(keys.payload, payload_nonce(session_id, flags, word_a),
                         std::span<std::uint8_t>(out).subspan(kHeaderLen));
  }
  auto tag = crypto::blake3_keyed(keys.token, out);
  out.insert(out.end(), tag.begin(), tag.begin() + kTagLen);
}

crypto::Bytes encode_voice_packet(PacketKind kind, std::uint32_t session_id, std::uint32_t word_a,
                                  std::uint32_t word_b, std::uint8_t flags, crypto::ByteView payload,
                                  const VoiceKeys& keys) {
  crypto::Bytes out;
  encode_voice_packet_into(out, kind, session_id, word_a, word_b, flags, payload, keys);
  return out;
}

std::variant<VoicePacketView, PacketError> open_voice_packet(std::span<std::uint8_t> d, const VoiceKeys& keys) {
  // The minimum makes the fixed header offsets and the subtraction of kTagLen below valid; exactly
  // 22 bytes means an empty payload.
  if (d.size() < kMinDatagram) return PacketError::TooShort;
  if (d.size() > kMaxDatagram) return PacketError::TooLong;
  if ((d[0] >> 4) != kVersion) return PacketError::BadVersion;
  const std::size_t body = d.size() - kTagLen;
  auto tag = crypto::blake3_keyed(keys.token, d.first(body));
  if (!crypto::constant_time_equal(crypto::ByteView(tag).first(kTagLen), d.subspan(body))) return PacketError::BadTag;
  const std::uint8_t kind = d[0] & 0x0f;
  // Four bits can also hold 0 and 7 to 15, which have no enumerator, so they are refused before
  // the cast.
  if (kind < 1 || kind > 6) return PacketError::UnknownKind;
  VoicePacketView p;
  p.kind = static_cast<PacketKind>(kind);
  p.session_id = get32(&d[1]);
  p.word_a = get32(&d[5]);
  p.word_b = get32(&d[9]);
  p.flags = d[13];
  auto payload = d.subspan(kHeaderLen, body - kHeaderLen);
  if (p.kind == PacketKind::Audio) {
    // XOR with the same keystream undoes the encryption. It overwrites the caller's bytes, so a
    // non-empty Audio datagram cannot be opened twice: its tag no longer matches.
    crypto::chacha20_xor(keys.payload, payload_nonce(p.session_id, p.flags, p.word_a), payload);
  }
  p.payload = payload;
  return p;
}

std::variant<VoicePacket, PacketError> decode_voice_packet(crypto::ByteView d, const VoiceKeys& keys) {
  crypto::Bytes copy(d.begin(), d.end());
  auto opened = open_voice_packet(copy, keys);
  if (auto* err = std::get_if<PacketError>(&opened)) return *err;
  const auto& v = std::get<VoicePacketView>(opened);
  VoicePacket p;
  // Only the header part is taken over; the payload view points into the local copy, so its bytes
  // are copied out before that copy is destroyed.
  static_cast<VoiceHeader&>(p) = v;
  p.payload.assign(v.payload.begin(), v.payload.end());
  return p;
}

std::uint8_t attach_redundant_frame_into(crypto::Bytes& out, crypto::ByteView current,
                                         std::optional<crypto::ByteView> previous) {
  out.clear();
  // Two frames of 588 bytes just fit (2 + 588 + 588 = 1178); with two of 589 the previous one is
  // left out. The limit also keeps the length within its 16 bits.
  if (previous && 2 + current.size() + previous->size() <= kMaxPayload) {
    out.reserve(2 + current.size() + previous->size());
    out.push_back(static_cast<std::uint8_t>(current.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(current.size()));
    out.insert(out.end(), current.begin(), current.end());
    out.insert(out.end(), previous->begin(), previous->end());
    return kFlagRedundant;
  }
  out.assign(current.begin(), current.end());
  return 0;
}

RedundantPayload attach_redundant_frame(crypto::ByteView current, std::optional<crypto::ByteView> previous) {
  RedundantPayload r;
  r.flag = attach_redundant_frame_into(r.payload, current, previous);
  return r;
}

// Nothing in the payload marks this layout, so call it only when kFlagRedundant is set. Both
// results are views and last no longer than the payload's bytes.
std::optional<SplitPayload> split_redundant_frame(crypto::ByteView payload) {
  if (payload.size() < 2) return std::nullopt;
  const std::size_t len = (std::size_t{payload[0]} << 8) | payload[1];
  // With prefix 01 2C the length is 300, so at least 302 bytes are needed; exactly 302 leaves
  // redundant empty.
  if (payload.size() < len + 2) return std::nullopt;
  SplitPayload s;
  s.primary = payload.subspan(2, len);
  if (payload.size() > len + 2) s.redundant = payload.subspan(2 + len);
  return s;
}

}  // namespace j8::voice

#include "j8/voice/packet.hpp"

#include <gtest/gtest.h>

#include "base/crypto/aead.hpp"
#include "base/crypto/blake3.hpp"

namespace j8::voice {
namespace {

crypto::Key32 token_of(std::uint8_t b) {
  crypto::Key32 k;
  k.fill(b);
  return k;
}

crypto::Bytes seal_raw(crypto::Bytes body, const crypto::Key32& token) {
  auto tag = crypto::blake3_keyed(token, body);
  body.insert(body.end(), tag.begin(), tag.begin() + kTagLen);
  return body;
}

std::optional<PacketError> error_of(crypto::ByteView d, const VoiceKeys& keys) {
  auto r = decode_voice_packet(d, keys);
  if (auto* e = std::get_if<PacketError>(&r)) return *e;
  return std::nullopt;
}

struct DecodeCase {
  const char* name;
  crypto::Bytes datagram;
  std::optional<PacketError> want;
};

TEST(VoicePacket, DecodeChecksInOrder) {
  const VoiceKeys keys(token_of(7));
  auto ping = encode_voice_packet(PacketKind::Ping, 0xbeef, 1, 2, kFlagHost, {}, keys);
  crypto::Bytes longest_body(kMaxDatagram - kTagLen, 0x14);
  crypto::Bytes too_long_body(kMaxDatagram + 1 - kTagLen, 0x14);
  crypto::Bytes v2(kHeaderLen, 0);
  v2[0] = 0x21;
  crypto::Bytes kind7(kHeaderLen, 0);
  kind7[0] = 0x17;
  auto flipped = ping;
  flipped[3] ^= 1;
  auto kind7_badtag = seal_raw(kind7, keys.token);
  kind7_badtag.back() ^= 1;
  const DecodeCase cases[] = {
      {"empty payload decodes", ping, std::nullopt},
      {"21 bytes", crypto::Bytes(21, 0x11), PacketError::TooShort},
      {"1200 bytes decodes", seal_raw(longest_body, keys.token), std::nullopt},
      {"1201 bytes", seal_raw(too_long_body, keys.token), PacketError::TooLong},
      {"version 2 with a right tag", seal_raw(v2, keys.token), PacketError::BadVersion},
      {"kind 7 with a right tag", seal_raw(kind7, keys.token), PacketError::UnknownKind},
      {"kind 7 with a wrong tag", kind7_badtag, PacketError::BadTag},
      {"a changed byte", flipped, PacketError::BadTag},
      {"another token", encode_voice_packet(PacketKind::Ping, 0xbeef, 1, 2, 0, {}, VoiceKeys(token_of(8))),
       PacketError::BadTag},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.datagram, keys), c.want) << c.name;
}

TEST(VoicePacket, AudioPayloadIsEncryptedPerDirectionAndSequence) {
  const VoiceKeys keys(token_of(3));
  const crypto::Bytes opus(40, 0xAB);
  auto host = encode_voice_packet(PacketKind::Audio, 9, 5, 4800, kFlagHost, opus, keys);
  auto client = encode_voice_packet(PacketKind::Audio, 9, 5, 4800, 0, opus, keys);
  auto next = encode_voice_packet(PacketKind::Audio, 9, 6, 5760, kFlagHost, opus, keys);
  ASSERT_EQ(host.size(), kMinDatagram + opus.size());
  auto body = [](const crypto::Bytes& d) { return crypto::Bytes(d.begin() + kHeaderLen, d.end() - kTagLen); };
  EXPECT_NE(body(host), opus);
  EXPECT_NE(body(host), body(client));
  EXPECT_NE(body(host), body(next));
  // The key is the token's keyed hash of the label; the nonce is session
  // id, direction, three zero bytes and sequence number.
  auto key = crypto::blake3_keyed(keys.token, crypto::as_bytes("j8 voice payload v1"));
  crypto::AeadNonce nonce{0, 0, 0, 9, 1, 0, 0, 0, 0, 0, 0, 5};
  auto plain = body(host);
  crypto::chacha20_xor(key, nonce, plain);
  EXPECT_EQ(plain, opus);
  auto decoded = std::get<VoicePacket>(decode_voice_packet(host, keys));
  EXPECT_EQ(decoded.payload, opus);
  EXPECT_EQ(decoded.word_a, 5u);
  EXPECT_EQ(decoded.word_b, 4800u);
  EXPECT_EQ(decoded.flags, kFlagHost);
  // Non-audio payloads stay as sent (they are empty on the wire anyway).
  auto hello = encode_voice_packet(PacketKind::Hello, 9, 0, 0, 0, {}, keys);
  EXPECT_EQ(hello[0], 0x11);
  EXPECT_EQ(hello.size(), kMinDatagram);
}

TEST(VoicePacket, RedundantLayoutAndSplit) {
  struct Case {
    std::size_t current, previous;
    bool redundant;
    std::size_t payload;
  } cases[] = {{1000, 200, false, 1000}, {500, 500, true, 1002}, {100, 0, true, 102}};
  for (const auto& c : cases) {
    crypto::Bytes cur(c.current, 1), prev(c.previous, 2);
    auto r = attach_redundant_frame(cur, std::optional<crypto::ByteView>(prev));
    EXPECT_EQ(r.flag != 0, c.redundant) << c.current;
    EXPECT_EQ(r.payload.size(), c.payload) << c.current;
  }
  EXPECT_EQ(attach_redundant_frame(crypto::Bytes(10, 1), std::nullopt).flag, 0);
  crypto::Bytes bad{0x00, 0x05, 1, 2};
  EXPECT_FALSE(split_redundant_frame(bad));
  EXPECT_FALSE(split_redundant_frame(crypto::Bytes{0x00}));
  crypto::Bytes exact{0x00, 0x02, 7, 8};
  auto s = split_redundant_frame(exact);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->primary.size(), 2u);
  EXPECT_FALSE(s->redundant);
}

}  // namespace
}  // namespace j8::voice

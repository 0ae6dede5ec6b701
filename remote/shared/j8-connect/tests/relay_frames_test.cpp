/*
 * Pins the exact bytes, JSON texts and error texts that the relay code must produce and accept.
 * Encoders are compared with literal bytes or strings, and decoders are fed input on both sides of
 * each limit, where a refusal shows as an empty optional rather than an exception. The channel
 * message tests work in two passes: one table settles which lengths and type bytes are accepted,
 * then single messages are decoded field by field. The last test fixes which connection errors
 * count as permanent.
 */
#include "remote/shared/j8-connect/relay_frames.hpp"

#include <gtest/gtest.h>

#include <string>

#include "remote/shared/j8-connect/error.hpp"

namespace j8::connect {
namespace {

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

TEST(RelayFrames, HeaderIsBigEndianAndLimitsHold) {
  auto f = encode_frame(16'909'060, FrameKind::Hello, text("x"));
  // 16,909,060 is 0x01020304, so the channel number comes out as 1, 2, 3, 4; the kind byte and the
  // payload follow.
  EXPECT_EQ(f, (Bytes{1, 2, 3, 4, 3, 'x'}));

  // Five bytes are a bare header, which is a valid frame with an empty payload; four are too few.
  EXPECT_TRUE(read_frame(Bytes(5, 0)).has_value());
  EXPECT_TRUE(read_frame(Bytes(5, 0))->payload.empty());
  EXPECT_FALSE(read_frame(Bytes(4, 0)).has_value());
  EXPECT_TRUE(read_frame(Bytes(5 + 65'536, 0)).has_value());
  EXPECT_FALSE(read_frame(Bytes(5 + 65'537, 0)).has_value());
  // An oversized payload ends the process on encoding, but only yields no frame on reading, so
  // callers must keep to the limit before they encode.
  EXPECT_DEATH(encode_frame(1, FrameKind::Data, Bytes(65'537)), "relay frame payload too large");
}

TEST(RelayFrames, Hello) {
  struct Case {
    std::string json;
    bool valid;
    std::uint32_t ch;
    std::uint64_t gen;
    bool home;
    std::uint64_t channels;
  };
  // Only a string role in a JSON object is required. Other fields fall back to zero or false when
  // missing or of the wrong type, and a large channel number keeps its low 32 bits: 4294967301 is
  // 2^32 + 5, read as 5.
  const Case cases[] = {
      {R"({"role":"client","ch":4294967301,"home":true})", true, 5, 0, true, 0},
      {R"({"role":"client","ch":-1})", true, 0, 0, false, 0},
      {R"({"role":"client","ch":"7"})", true, 0, 0, false, 0},
      {R"({"role":"home"})", true, 0, 0, false, 0},
      {R"({"role":"home","gen":3,"channels":2})", true, 0, 3, false, 2},
      {R"({"ch":1})", false, 0, 0, false, 0},
      {R"({"role":5})", false, 0, 0, false, 0},
      {R"([1,2])", false, 0, 0, false, 0},
      {R"(not json)", false, 0, 0, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto h = parse_relay_hello(text(c.json));
    ASSERT_EQ(h.has_value(), c.valid);
    if (!h) continue;
    EXPECT_EQ(h->ch, c.ch);
    EXPECT_EQ(h->gen, c.gen);
    EXPECT_EQ(h->home, c.home);
    EXPECT_EQ(h->channels, c.channels);
  }
  EXPECT_EQ(client_hello_text(1), R"({"role":"client","ch":1,"home":true})");
  EXPECT_EQ(home_hello_text(2, 7), R"({"role":"home","gen":2,"channels":7})");
}

TEST(RelayFrames, ErrorPayload) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(static_cast<char>('a' + i % 26));
  EXPECT_EQ(parse_relay_error(text(R"({"error":")" + hundred + R"("})")), hundred.substr(0, 64));
  // Characters, not bytes.
  std::string wide;
  // Each character takes two bytes, so 70 of them make 140 bytes and the cut after 64 characters
  // falls at byte 128.
  for (int i = 0; i < 70; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(parse_relay_error(text(R"({"error":")" + wide + R"("})")), wide.substr(0, 128));
  EXPECT_EQ(parse_relay_error(text(R"({"error":5})")), "");
  EXPECT_EQ(parse_relay_error(text("oops")), "");
}

TEST(RelayFrames, ChannelMessageLengthRules) {
  struct Case {
    Bytes msg;
    bool valid;
  };
  // The total counts the type byte. The second byte matters for type 5, where it is the record
  // kind and only 0 and 1 pass.
  auto with = [](std::uint8_t type, std::size_t total, std::uint8_t second = 0) {
    Bytes b(total, 0);
    if (total > 0) b[0] = type;
    if (total > 1) b[1] = second;
    return b;
  };
  const Case cases[] = {
      {with(1, 1 + 1'024), true},     {with(1, 1 + 1'025), false}, {with(1, 1), false},
      {with(2, 2), true},             {with(3, 65), true},         {with(3, 64), false},
      {with(4, 66), false},           {with(5, 29), false},        {with(5, 30), true},
      {with(5, 30, 1), true},         {with(5, 30, 2), false},     {with(6, 17), true},
      {with(6, 18), false},           {with(7, 1), true},          {with(7, 2), false},
      {with(8, 3), true},             {with(8, 2), false},         {with(8, 4), false},
      {with(0, 3), false},            {with(9, 3), false},         {Bytes{}, false},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(i++);
    EXPECT_EQ(decode_channel_message(c.msg).has_value(), c.valid);
  }
}

TEST(RelayFrames, ChannelMessageFields) {
  // After type and kind come a four-byte epoch, 7, and an eight-byte sequence, 1 * 256 + 2 = 258.
  // That makes 14 header bytes, and the resize to 30 leaves 16 of ciphertext.
  Bytes rec{5, 1, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 1, 2};
  rec.resize(30, 0xAA);
  auto m = decode_channel_message(rec);
  ASSERT_TRUE(m);
  auto r = std::get<RecordMsg>(m->body);
  EXPECT_EQ(r.record_kind, 1);
  EXPECT_EQ(r.epoch, 7u);
  EXPECT_EQ(r.sequence, 258u);
  EXPECT_EQ(r.header.size(), 14u);
  EXPECT_EQ(r.ciphertext.size(), 16u);

  EXPECT_EQ(encode_version_message(2), (Bytes{8, 0, 2}));
  EXPECT_EQ(std::get<VersionMsg>(decode_channel_message(encode_version_message(258))->body).version, 258);
  EXPECT_EQ(encode_resume_request(), Bytes{7});
  SessionId id{};
  id[15] = 9;
  auto u = encode_unknown_session(id);
  ASSERT_EQ(u.size(), 17u);
  EXPECT_EQ(std::get<UnknownSessionMsg>(decode_channel_message(u)->body).session_id, id);
}

TEST(ConnectErrors, TextsAndPermanence) {
  EXPECT_EQ(ConnectError::version_mismatch(1, 2).text(),
            "the other device speaks R8 Aririre protocol version 1, this one speaks 2: update J8 on both");
  EXPECT_EQ(ConnectError::relay_refused(403, "device revoked").text(), "relay refused: HTTP 403 device revoked");
  EXPECT_EQ(ConnectError::protocol("short record").text(), "protocol: short record");
  EXPECT_EQ(ConnectError::network("x").text(), "network: x");
  EXPECT_EQ(ConnectError::mux("connection is closed").text(), "mux: connection is closed");
  EXPECT_EQ(ConnectError::noise("y").text(), "noise: y");
  EXPECT_EQ(ConnectError::auth("z").text(), "auth: z");
  EXPECT_EQ(ConnectError::not_approved().text(), "peer is not an approved device of this account");

  // Permanence needs both the status and the exact text: the same text under 402, or in capitals
  // under 403, stays temporary.
  EXPECT_TRUE(ConnectError::relay_refused(403, "device_not_approved").is_permanent());
  EXPECT_TRUE(ConnectError::relay_refused(401, "session_revoked").is_permanent());
  EXPECT_FALSE(ConnectError::relay_refused(402, "device_not_approved").is_permanent());
  EXPECT_FALSE(ConnectError::relay_refused(403, "DEVICE_NOT_APPROVED").is_permanent());
  EXPECT_FALSE(ConnectError::relay_refused(404, "").is_permanent());
  EXPECT_TRUE(ConnectError::not_approved().is_permanent());
  for (auto e : {ConnectError::timed_out(), ConnectError::closed(), ConnectError::network("n"), ConnectError::decrypt()})
    EXPECT_FALSE(e.is_permanent());
}

}  // namespace
}  // namespace j8::connect

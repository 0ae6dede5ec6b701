// Relay frames (5-byte header: channel u32, kind u8), the relay's hello and
// error payloads, and channel messages (the payload of a Data frame).
// Every reader checks each length against what remains before using it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "remote/shared/j8-connect/constants.hpp"
#include "remote/shared/j8-connect/wire.hpp"

namespace j8::connect {

enum class FrameKind : std::uint8_t {
  Data = 0,
  Open = 1,
  Close = 2,
  Hello = 3,
  Ready = 4,
  Superseded = 6,
  Error = 7,
};

using SessionId = std::array<std::uint8_t, kSessionIdLen>;

// A received frame, viewing the caller's bytes. `kind` is the raw byte.
struct RelayFrameView {
  std::uint32_t channel = 0;
  std::uint8_t kind = 0;
  ByteView payload;
};

// Writes header and payload into one new buffer. A payload above 65,536
// bytes is a program error and aborts ("relay frame payload too large").
Bytes encode_frame(std::uint32_t channel, std::uint8_t kind, ByteView payload);
inline Bytes encode_frame(std::uint32_t channel, FrameKind kind, ByteView payload) {
  return encode_frame(channel, static_cast<std::uint8_t>(kind), payload);
}
// Nothing for a frame shorter than 5 bytes or with a payload above 65,536.
std::optional<RelayFrameView> read_frame(ByteView frame);

struct RelayHello {
  std::string role;
  std::uint32_t ch = 0;
  std::uint64_t gen = 0;
  bool home = false;
  std::uint64_t channels = 0;
};
std::optional<RelayHello> parse_relay_hello(ByteView payload);
// The first 64 characters of the "error" string member, or "".
std::string parse_relay_error(ByteView payload);
// The hello texts that the LAN pieces produce.
std::string client_hello_text(std::uint32_t channel);
std::string home_hello_text(std::uint64_t gen, std::uint64_t channels);

enum class MessageType : std::uint8_t {
  HandshakeInit = 1,
  HandshakeResponse = 2,
  Resume = 3,
  ResumeOk = 4,
  Record = 5,
  UnknownSession = 6,
  ResumeRequest = 7,
  Version = 8,
};

struct HandshakeMsg {
  ByteView noise;
};
struct ResumeMsg {
  SessionId session_id{};
  std::uint64_t counter = 0;
  std::uint64_t received = 0;
  std::array<std::uint8_t, 32> tag{};
};
struct RecordMsg {
  std::uint8_t record_kind = 0;
  std::uint32_t epoch = 0;
  std::uint64_t sequence = 0;
  ByteView header;      // the first 14 bytes
  ByteView ciphertext;  // with its tag
};
struct UnknownSessionMsg {
  SessionId session_id{};
};
struct ResumeRequestMsg {};
struct VersionMsg {
  std::uint16_t version = 0;
};

// A decoded channel message; views refer to the bytes given to the decoder.
struct ChannelMessage {
  MessageType type;
  std::variant<HandshakeMsg, ResumeMsg, RecordMsg, UnknownSessionMsg, ResumeRequestMsg, VersionMsg>
      body;
};

// Nothing for a malformed message.
std::optional<ChannelMessage> decode_channel_message(ByteView message);

Bytes encode_channel_message(MessageType type, ByteView body);
Bytes encode_version_message(std::uint16_t version);
Bytes encode_resume_request();
Bytes encode_unknown_session(const SessionId& session_id);

}  // namespace j8::connect

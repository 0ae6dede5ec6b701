/*
 * Packs and unpacks relay frames and the channel messages carried inside them, and reads and
 * writes the relay's JSON hello and error texts. Incoming bytes pass through read_frame, and a
 * Data frame's payload then goes to decode_channel_message; going out, an encode_..._message
 * result becomes the payload given to encode_frame. The functions share no state. Malformed input
 * gives an empty result instead of an exception, while an oversized payload on the sending side
 * ends the process. Decoded handshake and record messages still point into the caller's buffer, so
 * that buffer must outlive them.
 */
#include "base/text/utf8.hpp"
#include "remote/shared/j8-connect/relay_frames.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace j8::connect {

namespace {

std::optional<boost::json::value> parse_json(ByteView payload) {
  boost::system::error_code ec;
  auto v = boost::json::parse(
      std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), ec);
  if (ec) return std::nullopt;
  return v;
}

// A non-negative JSON integer as u64, or nothing.
std::optional<std::uint64_t> non_negative(const boost::json::value* v) {
  // A null pointer is accepted because if_contains returns one for an absent key. Both integer
  // kinds are tested because the parser stores 5 as int64 and uses uint64 only for values above
  // the int64 range. Negative numbers and doubles such as 3.0 give nothing.
  if (!v) return std::nullopt;
  if (v->is_uint64()) return v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) return static_cast<std::uint64_t>(v->get_int64());
  return std::nullopt;
}

}  // namespace

Bytes encode_frame(std::uint32_t channel, std::uint8_t kind, ByteView payload) {
  if (payload.size() > kMaxFramePayload) {
    std::fputs("relay frame payload too large\n", stderr);
    std::abort();
  }
  // Built by appending: a sized vector would first zero every byte.
  Bytes out;
  out.reserve(kFrameHeaderLen + payload.size());
  out.resize(kFrameHeaderLen);
  put_u32(out.data(), channel);
  out[4] = kind;
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<RelayFrameView> read_frame(ByteView frame) {
  // The short-frame test must come first: the sizes are unsigned, so for a 3-byte frame the
  // subtraction would wrap to a huge number.
  if (frame.size() < kFrameHeaderLen || frame.size() - kFrameHeaderLen > kMaxFramePayload)
    return std::nullopt;
  return RelayFrameView{get_u32(frame.data()), frame[4], frame.subspan(kFrameHeaderLen)};
}

// Only a string "role" is required. Each other member falls back to its default when it is absent
// or of the wrong type, so a missing "gen" and a "gen" of 0 look the same to the caller.
std::optional<RelayHello> parse_relay_hello(ByteView payload) {
  auto v = parse_json(payload);
  if (!v || !v->is_object()) return std::nullopt;
  const auto& o = v->get_object();
  auto role = o.if_contains("role");
  if (!role || !role->is_string()) return std::nullopt;
  RelayHello h;
  h.role = std::string(role->get_string());
  h.ch = static_cast<std::uint32_t>(non_negative(o.if_contains("ch")).value_or(0));
  h.gen = non_negative(o.if_contains("gen")).value_or(0);
  if (auto home = o.if_contains("home"); home && home->is_bool()) h.home = home->get_bool();
  h.channels = non_negative(o.if_contains("channels")).value_or(0);
  return h;
}

std::string parse_relay_error(ByteView payload) {
  auto v = parse_json(payload);
  if (!v || !v->is_object()) return {};
  auto e = v->get_object().if_contains("error");
  if (!e || !e->is_string()) return {};
  return std::string(text::first_chars(e->get_string(), kRelayErrorMaxChars));
}

// The only variable part is a number, so no JSON escaping is needed. Channel 7 gives
// {"role":"client","ch":7,"home":true}, which parse_relay_hello can read back.
std::string client_hello_text(std::uint32_t channel) {
  return "{\"role\":\"client\",\"ch\":" + std::to_string(channel) + ",\"home\":true}";
}

std::string home_hello_text(std::uint64_t gen, std::uint64_t channels) {
  return "{\"role\":\"home\",\"gen\":" + std::to_string(gen) +
         ",\"channels\":" + std::to_string(channels) + "}";
}

// The first byte selects the layout. Each case checks the length before it reads at fixed offsets,
// so a new field needs its length check changed too.
std::optional<ChannelMessage> decode_channel_message(ByteView m) {
  if (m.empty()) return std::nullopt;
  const std::size_t n = m.size();
  const std::uint8_t* p = m.data();
  switch (m[0]) {
    case 1:
    case 2:
      // At least one byte must follow the type byte, and kMaxHandshakeMessage does not count the
      // type byte, hence the 1 added.
      if (n < 2 || n > 1 + kMaxHandshakeMessage) return std::nullopt;
      return ChannelMessage{static_cast<MessageType>(m[0]), HandshakeMsg{m.subspan(1)}};
    case 3:
    case 4: {
      // The exact length covers every read below: id from byte 1, counter from 17, received from
      // 25, and a 32-byte tag from 33 that ends at byte 64.
      if (n != kResumeMessageLen) return std::nullopt;
      ResumeMsg r;
      std::memcpy(r.session_id.data(), p + 1, kSessionIdLen);
      r.counter = get_u64(p + 17);
      r.received = get_u64(p + 25);
      std::memcpy(r.tag.data(), p + 33, 32);
      return ChannelMessage{static_cast<MessageType>(m[0]), r};
    }
    case 5: {
      // Record kinds are 0 (data) and 1 (control); higher values are refused here, before anything
      // is decrypted.
      if (n < kMinRecordMessageLen || p[1] > 1) return std::nullopt;
      RecordMsg r;
      r.record_kind = p[1];
      r.epoch = get_u32(p + 2);
      r.sequence = get_u64(p + 6);
      // The header view starts at the type byte: type, kind, epoch in bytes 2 to 5 and sequence in
      // bytes 6 to 13, 14 bytes in all.
      r.header = m.subspan(0, kRecordHeaderLen);
      r.ciphertext = m.subspan(kRecordHeaderLen);
      return ChannelMessage{MessageType::Record, r};
    }
    case 6: {
      if (n != 1 + kSessionIdLen) return std::nullopt;
      UnknownSessionMsg u;
      std::memcpy(u.session_id.data(), p + 1, kSessionIdLen);
      return ChannelMessage{MessageType::UnknownSession, u};
    }
    case 7:
      if (n != 1) return std::nullopt;
      return ChannelMessage{MessageType::ResumeRequest, ResumeRequestMsg{}};
    case 8:
      if (n != 3) return std::nullopt;
      return ChannelMessage{MessageType::Version, VersionMsg{get_u16(p + 1)}};
    default:
      return std::nullopt;
  }
}

// The type byte counts towards the frame payload limit, so a body sent in one frame can hold at
// most kMaxFramePayload - 1 bytes; encode_frame aborts above that.
Bytes encode_channel_message(MessageType type, ByteView body) {
  Bytes out;
  out.reserve(1 + body.size());
  out.push_back(static_cast<std::uint8_t>(type));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes encode_version_message(std::uint16_t version) {
  Bytes out{static_cast<std::uint8_t>(MessageType::Version)};
  append_u16(out, version);
  return out;
}

Bytes encode_resume_request() { return Bytes{static_cast<std::uint8_t>(MessageType::ResumeRequest)}; }

Bytes encode_unknown_session(const SessionId& id) {
  Bytes out{static_cast<std::uint8_t>(MessageType::UnknownSession)};
  out.insert(out.end(), id.begin(), id.end());
  return out;
}

}  // namespace j8::connect

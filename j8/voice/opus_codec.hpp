// The session's Opus encoder and decoder at 48 kHz. Each reuses its buffers
// for every frame; one thread at a time.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/crypto/bytes.hpp"

struct OpusEncoder;
struct OpusDecoder;

namespace j8::voice {

class VoiceEncoder {
 public:
  // Throws j8::Error ("opus: 3 channels (only 1 or 2)", "opus encoder: ...").
  VoiceEncoder(std::uint32_t channels, std::uint32_t frame_samples, std::uint32_t bitrate, bool music);
  ~VoiceEncoder();
  VoiceEncoder(const VoiceEncoder&) = delete;
  VoiceEncoder& operator=(const VoiceEncoder&) = delete;
  // Exactly channels × frame samples, interleaved. The packet stays valid
  // until the next call. Throws j8::Error.
  crypto::ByteView encode(std::span<const std::int16_t> samples);
  std::uint32_t channels() const { return channels_; }

 private:
  OpusEncoder* enc_ = nullptr;
  std::uint32_t channels_, frame_;
  std::vector<std::uint8_t> out_;
};

class VoiceDecoder {
 public:
  VoiceDecoder(std::uint32_t channels, std::uint32_t frame_samples);
  ~VoiceDecoder();
  VoiceDecoder(const VoiceDecoder&) = delete;
  VoiceDecoder& operator=(const VoiceDecoder&) = delete;
  // Without a packet, conceals one lost frame. The samples are libopus's
  // 16-bit output, soft clip included, and stay valid until the next call.
  // Throws j8::Error.
  std::span<const std::int16_t> decode_frame(std::optional<crypto::ByteView> packet);
  std::vector<std::int16_t> decode(std::optional<crypto::ByteView> packet);

 private:
  OpusDecoder* dec_ = nullptr;
  std::uint32_t channels_, frame_;
  std::vector<float> float_;
  std::vector<std::int16_t> buf_;
  // The soft clip's state between frames, as the 16-bit API keeps it.
  std::array<float, 2> clip_{};
};

// "BadArg", "InvalidPacket", ... for libopus's error codes.
const char* opus_code_name(int code);

}  // namespace j8::voice

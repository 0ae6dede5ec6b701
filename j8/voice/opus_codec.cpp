#include "j8/voice/opus_codec.hpp"

#include <opus/opus.h>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace j8::voice {
namespace {

constexpr int kRate = 48000;
constexpr int kMaxPacket = 1275;
constexpr std::uint32_t kMaxFrame = 5760;

void check_channels(std::uint32_t channels) {
  if (channels != 1 && channels != 2) throw j8::Error(fmt::format("opus: {} channels (only 1 or 2)", channels));
}

}  // namespace

const char* opus_code_name(int code) {
  switch (code) {
    case OPUS_OK: return "Ok";
    case OPUS_BAD_ARG: return "BadArg";
    case OPUS_BUFFER_TOO_SMALL: return "BufferTooSmall";
    case OPUS_INTERNAL_ERROR: return "Internal";
    case OPUS_INVALID_PACKET: return "InvalidPacket";
    case OPUS_UNIMPLEMENTED: return "Unimplemented";
    case OPUS_INVALID_STATE: return "InvalidState";
    case OPUS_ALLOC_FAIL: return "AllocFail";
    default: return "Unknown";
  }
}

VoiceEncoder::VoiceEncoder(std::uint32_t channels, std::uint32_t frame_samples, std::uint32_t bitrate, bool music)
    : channels_(channels), frame_(frame_samples), out_(kMaxPacket) {
  check_channels(channels);
  int err = 0;
  enc_ = opus_encoder_create(kRate, static_cast<int>(channels),
                             music ? OPUS_APPLICATION_AUDIO : OPUS_APPLICATION_VOIP, &err);
  if (!enc_ || err != OPUS_OK) throw j8::Error(fmt::format("opus encoder: {}", opus_code_name(err)));
  auto set = [&](int r, const char* what) {
    if (r != OPUS_OK) {
      opus_encoder_destroy(enc_);
      throw j8::Error(fmt::format("{}: {}", what, opus_code_name(r)));
    }
  };
  if (bitrate >= (1u << 31)) {
    opus_encoder_destroy(enc_);
    throw j8::Error(fmt::format("opus: bad bitrate {}", bitrate));
  }
  set(opus_encoder_ctl(enc_, OPUS_SET_BITRATE(static_cast<opus_int32>(bitrate))), "opus bitrate");
  set(opus_encoder_ctl(enc_, OPUS_SET_VBR(1)), "opus vbr");
  set(opus_encoder_ctl(enc_, OPUS_SET_COMPLEXITY(5)), "opus complexity");
}

VoiceEncoder::~VoiceEncoder() { opus_encoder_destroy(enc_); }

crypto::Bytes VoiceEncoder::encode(const std::vector<std::int16_t>& samples) {
  const std::size_t want = std::size_t{channels_} * frame_;
  if (samples.size() != want) throw j8::Error(fmt::format("expected {} samples, got {}", want, samples.size()));
  int n = opus_encode(enc_, samples.data(), static_cast<int>(frame_), out_.data(), kMaxPacket);
  if (n < 0) throw j8::Error(fmt::format("opus encode: {}", opus_code_name(n)));
  return crypto::Bytes(out_.begin(), out_.begin() + n);
}

VoiceDecoder::VoiceDecoder(std::uint32_t channels, std::uint32_t frame_samples)
    : channels_(channels), frame_(frame_samples) {
  check_channels(channels);
  if (frame_samples < 1 || frame_samples > kMaxFrame) throw j8::Error(fmt::format("opus: frame of {} samples", frame_samples));
  int err = 0;
  dec_ = opus_decoder_create(kRate, static_cast<int>(channels), &err);
  if (!dec_ || err != OPUS_OK) throw j8::Error(fmt::format("opus decoder: {}", opus_code_name(err)));
  buf_.resize(std::size_t{kMaxFrame} * channels);
}

VoiceDecoder::~VoiceDecoder() { opus_decoder_destroy(dec_); }

std::vector<std::int16_t> VoiceDecoder::decode(std::optional<crypto::ByteView> packet) {
  int n = packet ? opus_decode(dec_, packet->data(), static_cast<opus_int32>(packet->size()), buf_.data(),
                               static_cast<int>(kMaxFrame), 0)
                 : opus_decode(dec_, nullptr, 0, buf_.data(), static_cast<int>(frame_), 0);
  if (n < 0) throw j8::Error(fmt::format("opus decode: {}", opus_code_name(n)));
  return std::vector<std::int16_t>(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(n) * channels_);
}

}  // namespace j8::voice

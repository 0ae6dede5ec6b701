#include "j8/voice/opus_codec.hpp"

#include <opus/opus.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/error/error.hpp"

namespace j8::voice {
namespace {

constexpr int kRate = 48000;
constexpr int kMaxPacket = 1275;
constexpr std::uint32_t kMaxFrame = 5760;

// libopus's own float to 16-bit step: scaled, limited (a NaN to the
// lowest), rounded to nearest even.
std::int16_t to_16_bits(float x) {
  x *= 32768.0f;
  x = x > -32768.0f ? x : -32768.0f;
  x = x < 32767.0f ? x : 32767.0f;
#if defined(__SSE2__)
  return static_cast<std::int16_t>(_mm_cvtss_si32(_mm_set_ss(x)));
#else
  return static_cast<std::int16_t>(std::lrintf(x));
#endif
}

// Whether any sample lies outside ±1 or is a NaN.
bool any_outside_unit(const float* f, std::size_t count) {
  std::size_t i = 0;
  bool outside = false;
#if defined(__SSE2__)
  const __m128 magnitude = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff)), one = _mm_set1_ps(1.0f);
  __m128 seen = _mm_setzero_ps();
  // "not <= 1" holds for a NaN as well.
  for (; i + 4 <= count; i += 4) seen = _mm_or_ps(seen, _mm_cmpnle_ps(_mm_and_ps(_mm_loadu_ps(f + i), magnitude), one));
  outside = _mm_movemask_ps(seen) != 0;
#endif
  for (; i < count; ++i) outside |= !(std::fabs(f[i]) <= 1.0f);
  return outside;
}

// to_16_bits over a block, eight samples a step: max and min take their
// second operand for a NaN, as the scalar step's comparisons do, and the
// conversion rounds to nearest even.
void to_16_bits(const float* f, std::int16_t* out, std::size_t count) {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128 scale = _mm_set1_ps(32768.0f), lo = _mm_set1_ps(-32768.0f), hi = _mm_set1_ps(32767.0f);
  for (; i + 8 <= count; i += 8) {
    const __m128 a = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(f + i), scale), lo), hi);
    const __m128 b = _mm_min_ps(_mm_max_ps(_mm_mul_ps(_mm_loadu_ps(f + i + 4), scale), lo), hi);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packs_epi32(_mm_cvtps_epi32(a), _mm_cvtps_epi32(b)));
  }
#endif
  for (; i < count; ++i) out[i] = to_16_bits(f[i]);
}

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

crypto::ByteView VoiceEncoder::encode(std::span<const std::int16_t> samples) {
  const std::size_t want = std::size_t{channels_} * frame_;
  if (samples.size() != want) throw j8::Error(fmt::format("expected {} samples, got {}", want, samples.size()));
  int n = opus_encode(enc_, samples.data(), static_cast<int>(frame_), out_.data(), kMaxPacket);
  if (n < 0) throw j8::Error(fmt::format("opus encode: {}", opus_code_name(n)));
  return crypto::ByteView(out_.data(), static_cast<std::size_t>(n));
}

VoiceDecoder::VoiceDecoder(std::uint32_t channels, std::uint32_t frame_samples)
    : channels_(channels), frame_(frame_samples) {
  check_channels(channels);
  if (frame_samples < 1 || frame_samples > kMaxFrame) throw j8::Error(fmt::format("opus: frame of {} samples", frame_samples));
  int err = 0;
  dec_ = opus_decoder_create(kRate, static_cast<int>(channels), &err);
  if (!dec_ || err != OPUS_OK) throw j8::Error(fmt::format("opus decoder: {}", opus_code_name(err)));
  float_.resize(std::size_t{kMaxFrame} * channels);
  buf_.resize(std::size_t{kMaxFrame} * channels);
}

VoiceDecoder::~VoiceDecoder() { opus_decoder_destroy(dec_); }

// What libopus's 16-bit decode does in a float build, in its order: the
// floats, its soft clip (kept across frames, skipped for a concealed one),
// then rounding to 16 bits. A frame within ±1 with no clip carried over
// leaves the soft clip nothing to do (it would only set its state to zero
// again), so one pass checks for that instead of the clip's own passes.
std::span<const std::int16_t> VoiceDecoder::decode_frame(std::optional<crypto::ByteView> packet) {
  int frame = packet ? static_cast<int>(kMaxFrame) : static_cast<int>(frame_);
  int n = 0;
  if (packet && !packet->empty()) {
    n = opus_decoder_get_nb_samples(dec_, packet->data(), static_cast<opus_int32>(packet->size()));
    if (n <= 0) n = OPUS_INVALID_PACKET;
    frame = std::min(frame, n);
  }
  if (n >= 0) {
    n = opus_decode_float(dec_, packet ? packet->data() : nullptr, packet ? static_cast<opus_int32>(packet->size()) : 0,
                          float_.data(), frame, 0);
  }
  if (n < 0) throw j8::Error(fmt::format("opus decode: {}", opus_code_name(n)));
  const std::size_t count = static_cast<std::size_t>(n) * channels_;
  float* f = float_.data();
  // A concealed frame is not clipped, and leaves the clip's state as it
  // was; a decoded one within ±1 with no clip carried over needs none.
  if (packet && !packet->empty()) {
    if (clip_[0] != 0 || clip_[1] != 0 || any_outside_unit(f, count)) {
      opus_pcm_soft_clip(f, n, static_cast<int>(channels_), clip_.data());
    }
  }
  to_16_bits(f, buf_.data(), count);
  return std::span<const std::int16_t>(buf_.data(), count);
}

std::vector<std::int16_t> VoiceDecoder::decode(std::optional<crypto::ByteView> packet) {
  auto out = decode_frame(packet);
  return std::vector<std::int16_t>(out.begin(), out.end());
}

}  // namespace j8::voice

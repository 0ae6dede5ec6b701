// The session's decoder gives, sample for sample, what libopus's own 16-bit
// decode gives (its soft clip carried across frames included), for audio
// within range, audio that overshoots past full scale, and lost frames.
#include "j8/voice/opus_codec.hpp"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <numbers>
#include <vector>

namespace j8::voice {
namespace {

constexpr std::uint32_t kFrame = 960;

using Decoder = std::unique_ptr<OpusDecoder, decltype(&opus_decoder_destroy)>;
Decoder libopus_decoder(std::uint32_t channels) {
  int err = 0;
  Decoder d(opus_decoder_create(48000, static_cast<int>(channels), &err), &opus_decoder_destroy);
  EXPECT_EQ(err, OPUS_OK);
  return d;
}

struct Case {
  const char* name;
  std::uint32_t channels;
  double level;   // of full scale
  bool square;    // a square wave: its decoded edges overshoot past full scale
  bool overshoots;
  int one_side = 0;  // +1 or -1: the square's other half is silence, so it overshoots on that side alone
};

std::vector<std::int16_t> frame_of(const Case& c, int k) {
  std::vector<std::int16_t> f(std::size_t{kFrame} * c.channels);
  for (std::uint32_t i = 0; i < kFrame; ++i) {
    const double t = (k * kFrame + i) / 48000.0;
    double v = std::sin(2 * std::numbers::pi * 440 * t);
    if (c.square) v = v >= 0 ? 1 : -1;
    if (c.one_side) v = c.one_side > 0 ? std::max(v, 0.0) : std::min(v, 0.0);
    for (std::uint32_t ch = 0; ch < c.channels; ++ch) {
      f[i * c.channels + ch] = static_cast<std::int16_t>(std::lround(std::clamp(v * c.level, -1.0, 1.0) * 32767));
    }
  }
  return f;
}

TEST(VoiceDecoder, SamplesAreLibopusOwn16BitDecode) {
  const Case cases[] = {
      {"quiet tone, mono", 1, 0.1, false, false},
      {"quiet tone, stereo", 2, 0.1, false, false},
      {"full-scale square, mono", 1, 1.0, true, true},
      {"full-scale square, stereo", 2, 1.0, true, true},
      {"full-scale square's upper half, mono", 1, 1.0, true, true, +1},
      {"full-scale square's lower half, stereo", 2, 1.0, true, true, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    VoiceEncoder enc(c.channels, kFrame, 128000, true);
    VoiceDecoder ours(c.channels, kFrame);
    auto theirs_d = libopus_decoder(c.channels), floats_d = libopus_decoder(c.channels);
    OpusDecoder* theirs = theirs_d.get();
    OpusDecoder* floats = floats_d.get();
    std::vector<std::int16_t> want(5760 * 2);
    std::vector<float> f(5760 * 2);
    float peak = 0;
    for (int k = 0; k < 60; ++k) {
      const bool lost = k % 7 == 6;  // a concealed frame now and then
      crypto::Bytes packet;
      auto in = frame_of(c, k);
      auto sealed = enc.encode(in);
      packet.assign(sealed.begin(), sealed.end());
      std::optional<crypto::ByteView> given;
      if (!lost) given = crypto::ByteView(packet);
      auto got = ours.decode_frame(given);
      const int n = lost ? opus_decode(theirs, nullptr, 0, want.data(), static_cast<int>(kFrame), 0)
                         : opus_decode(theirs, packet.data(), static_cast<opus_int32>(packet.size()), want.data(), 5760, 0);
      const int m = lost ? opus_decode_float(floats, nullptr, 0, f.data(), static_cast<int>(kFrame), 0)
                         : opus_decode_float(floats, packet.data(), static_cast<opus_int32>(packet.size()), f.data(), 5760, 0);
      ASSERT_GT(n, 0);
      ASSERT_EQ(m, n);
      for (int i = 0; i < m * static_cast<int>(c.channels); ++i) peak = std::max(peak, std::fabs(f[i]));
      ASSERT_EQ(got.size(), static_cast<std::size_t>(n) * c.channels) << "frame " << k;
      for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "frame " << k << " sample " << i;
    }
    // The case reaches the soft clip (or stays clear of it) as meant.
    EXPECT_EQ(peak > 1.0f, c.overshoots) << peak;
  }
}

// An empty packet conceals, as libopus's own call does with it (120 ms).
TEST(VoiceDecoder, AnEmptyPacketConcealsAsLibopusDoes) {
  VoiceDecoder ours(1, kFrame);
  auto theirs_d = libopus_decoder(1);
  OpusDecoder* theirs = theirs_d.get();
  std::vector<std::int16_t> want(5760);
  const std::uint8_t none[1] = {0};
  const int n = opus_decode(theirs, none, 0, want.data(), 5760, 0);
  auto got = ours.decode_frame(crypto::ByteView(none, 0));
  ASSERT_EQ(got.size(), static_cast<std::size_t>(n));
  for (std::size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]);
  const std::uint8_t bad[] = {0xff, 0xff, 0xff};
  EXPECT_LT(opus_decode(theirs, bad, 3, want.data(), 5760, 0), 0);
  EXPECT_THROW(ours.decode_frame(crypto::ByteView(bad, 3)), std::exception);
}

}  // namespace
}  // namespace j8::voice

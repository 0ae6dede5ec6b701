/*
 * Covers the audio building blocks: the texts that name sources and sinks, channel remixing, the
 * pacing of a computed source, and reading and writing WAV files. Parsing and remixing are checked
 * by tables of cases. Pacing is checked with instants passed in by the test, so nothing sleeps.
 * The WAV tests share a fixture that gives them a scratch directory and can write files whose
 * headers make claims the reader must refuse.
 */
#include "j8/voice/audio.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>

#include "base/error/error.hpp"

namespace j8::voice {
namespace {

namespace stdfs = std::filesystem;

// Gives the whole error chain as text, or an empty string when nothing was thrown, so a case that
// expects an error also fails if the call succeeds.
std::string error_of(auto&& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return error_chain(e);
  }
  return "";
}

// Both ends of the ranges are tried from inside and outside, such as 20 against 19.99. NaN has its
// own case because it compares false with both bounds, so a test for "too low or too high" would
// let it through. Text after the colon is kept for a microphone or file and ignored for loopback
// and silence.
TEST(AudioSource, Grammar) {
  struct Case {
    const char* text;
    // Empty means the text must be refused with the error below.
    std::optional<AudioSource> want;
    const char* error;
  } cases[] = {
      {"mic", SourceMic{}, ""},
      {"mic:", SourceMic{}, ""},
      {"default:USB", SourceMic{"USB"}, ""},
      {"loopback:anything", SourceLoopback{}, ""},
      {"silence:x", SourceSilence{}, ""},
      {"tone:20", SourceTone{20}, ""},
      {"tone:20000", SourceTone{20000}, ""},
      {"tone:19.99", std::nullopt, "tone:<hz> needs 20..20000"},
      {"tone:", std::nullopt, "tone:<hz> needs 20..20000"},
      {"tone", std::nullopt, "tone:<hz> needs 20..20000"},
      {"tone:nan", std::nullopt, "tone:<hz> needs 20..20000"},
      {"click:+100", SourceClick{100}, ""},
      {"click:49", std::nullopt, "click:<ms> needs 50..10000"},
      {"click:10001", std::nullopt, "click:<ms> needs 50..10000"},
      {"click:-100", std::nullopt, "click:<ms> needs 50..10000"},
      {"click", std::nullopt, "click:<ms> needs 50..10000"},
      {"file:C:\\a.wav", SourceFile{"C:\\a.wav"}, ""},
      {"file", std::nullopt,
       "unknown source \"file\"; use default, mic:<name>, tone:<hz>, click:<ms>, file:<wav> or silence"},
      {"MIC", std::nullopt,
       "unknown source \"MIC\"; use default, mic:<name>, tone:<hz>, click:<ms>, file:<wav> or silence"},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(parse_audio_source(c.text), *c.want) << c.text;
    } else {
      EXPECT_EQ(error_of([&] { parse_audio_source(c.text); }), c.error) << c.text;
    }
  }
}

// Names are matched with their case, so "Null" is unknown, and "file:" without a path is refused
// like an unknown name. A null or virtual-mic sink ignores what follows the colon.
TEST(AudioSink, Grammar) {
  struct Case {
    const char* text;
    std::optional<AudioSink> want;
  } cases[] = {
      {"speaker", SinkDevice{}},           {"default:Headphones", SinkDevice{"Headphones"}},
      {"virtual-mic:x", SinkVirtualMic{}}, {"null:x", SinkNull{}},
      {"file:/tmp/a.wav", SinkFile{"/tmp/a.wav"}}, {"file:", std::nullopt},
      {"Null", std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.want) {
      EXPECT_EQ(parse_audio_sink(c.text), *c.want) << c.text;
    } else {
      EXPECT_EQ(error_of([&] { parse_audio_sink(c.text); }),
                "unknown sink \"" + std::string(c.text) + "\"; use default, null or file:<wav>");
    }
  }
}

// Mono is copied to both channels, stereo is averaged to mono ((0.2 + 0.4) / 2 = 0.3), and six
// channels to two keeps the first two. Two to three has no rule and gives silence of the right
// length.
TEST(Remix, ChannelRules) {
  struct Case {
    std::vector<float> in;
    std::uint32_t from, to;
    std::vector<float> want;
  } cases[] = {
      {{0.5f, -0.5f}, 1, 2, {0.5f, 0.5f, -0.5f, -0.5f}},
      {{0.2f, 0.4f}, 2, 1, {0.3f}},
      {{1, 2, 3, 4, 5, 6}, 6, 2, {1, 2}},
      {{1, 2}, 2, 3, {0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<float> out;
    // The size counts samples, not frames: six samples in six channels are one frame.
    remix_channels(c.in.data(), c.in.size(), c.from, c.to, out);
    ASSERT_EQ(out.size(), c.want.size());
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_NEAR(out[i], c.want[i], 1e-6);
  }
}

// A computed source's frames are due one period apart from its start; a
// consumer that comes late takes them back to back, and while it is later
// than the room, the frames that come due are dropped; a file's last frame
// is padded, then it ends.
TEST(PacedSource, FramesInOrderAtTheirInstantsDroppingPastTheRoom) {
  constexpr std::uint32_t n = 480;  // 10 ms
  std::vector<std::int16_t> file;
  // The samples of frame k all have the value k, so the value that comes out tells which frame it
  // was.
  for (int k = 0; k < 45; ++k) file.insert(file.end(), n, static_cast<std::int16_t>(k));
  // Half a frame more, to see the padding at the end.
  file.insert(file.end(), n / 2, std::int16_t{45});
  PacedSource p(SourceFile{"x.wav"}, n, 1, file);
  // Before anything is taken, due() is the instant of frame 0; the other instants are counted from
  // it.
  const auto start = p.due();
  const auto period = std::chrono::milliseconds(10);
  struct Step {
    int at;     // periods after the start
    int frame;  // its samples' value
    int due;    // of the frame after it, in periods
  } steps[] = {{0, 0, 1}, {1, 1, 2}, {5, 2, 3}, {5, 3, 4}, {40, 4, 5}, {40, 5, 6}, {41, 6, 7}};
  for (const auto& s : steps) {
    // By period 40, frames 4 to 40 have come due, 37 of them, but the room is 32: 4 to 35 stay and
    // 36 to 40 are dropped. Taking 4 and 5 makes room again, so 41 is kept.
    auto f = p.next(start + s.at * period);
    ASSERT_TRUE(f) << s.at;
    ASSERT_EQ(f->size(), n);
    EXPECT_EQ(f->front(), s.frame) << s.at;
    EXPECT_EQ(f->back(), s.frame) << s.at;
    EXPECT_EQ(p.due(), start + s.due * period) << s.at;
  }
  // 4 to 35 were held when 36 to 40 came due.
  for (int k = 7; k <= 35; ++k) EXPECT_EQ(p.next(start + 41 * period)->front(), k);
  // The step from 35 to 41 shows the five dropped frames; those after it follow without a gap.
  for (int k : {41, 42, 43, 44}) EXPECT_EQ(p.next(start + 44 * period)->front(), k);
  EXPECT_EQ(p.due(), start + 45 * period);
  auto last = p.next(start + 45 * period);
  ASSERT_TRUE(last);
  // The file's last 240 samples fill the first half of the frame, and zeros fill the rest.
  EXPECT_EQ((*last)[n / 2 - 1], 45);
  EXPECT_EQ((*last)[n / 2], 0);
  EXPECT_FALSE(p.next(start + 46 * period));
}

class WavFiles : public ::testing::Test {
 protected:
  // The process id keeps test processes that run side by side out of each other's files.
  stdfs::path dir = stdfs::temp_directory_path() / ("voice_audio_" + std::to_string(::getpid()));
  void SetUp() override { stdfs::create_directories(dir); }
  void TearDown() override { stdfs::remove_all(dir); }

  // A 16-bit PCM file's bytes with the given header fields.
  stdfs::path write_wav(const std::string& name, std::uint16_t channels, std::uint32_t rate, std::uint16_t bits,
                        std::size_t samples) {
    std::vector<std::int16_t> pcm(samples);
    // The values wrap at 16 bits: sample 327 is 32700, and sample 328 would be 32800 but becomes
    // -32736.
    for (std::size_t i = 0; i < samples; ++i) pcm[i] = static_cast<std::int16_t>(i * 100);
    // A case with 0 channels is built as mono and gets its 0 only in the header below, so
    // wav_bytes never sees it.
    auto bytes = wav_bytes(pcm, channels == 0 ? 1 : channels);
    auto put16 = [&](std::size_t at, std::uint16_t v) {
      bytes[at] = static_cast<std::uint8_t>(v);
      bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
    };
    // Offsets 22, 24 and 34 of the 44-byte header hold the channel count, sample rate and bits per
    // sample, low byte first. Only these are changed; the sample data stays 16-bit whatever the
    // header says.
    put16(22, channels);
    for (int i = 0; i < 4; ++i) bytes[24 + i] = static_cast<std::uint8_t>(rate >> (8 * i));
    put16(34, bits);
    auto p = dir / name;
    std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                             static_cast<std::streamsize>(bytes.size()));
    return p;
  }
};

TEST_F(WavFiles, ReaderRefusesRatesAndChannelsItCannotConvert) {
  struct Case {
    std::uint16_t channels;
    std::uint32_t rate;
    std::uint16_t bits;
    std::string error;  // after the path where the path leads
  } cases[] = {
      {1, 0, 16, " has a sample rate of 0 Hz; only 1..384000 Hz can be read"},
      {1, 384001, 16, " has a sample rate of 384001 Hz; only 1..384000 Hz can be read"},
      {0, 48000, 16, "only 16-bit PCM WAV files are supported (got 16-bit, 0 channels)"},
      {1, 48000, 8, "only 16-bit PCM WAV files are supported (got 8-bit, 1 channels)"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto p = write_wav("case" + std::to_string(i++) + ".wav", c.channels, c.rate, c.bits, 96);
    // A leading space marks the errors that begin with the file's path, which is known only once
    // the file is written.
    std::string want = c.error.front() == ' ' ? p.string() + c.error : c.error;
    EXPECT_EQ(error_of([&] { read_wav_file(p, 1); }), want);
  }
  auto ok = write_wav("ok.wav", 1, 384000, 16, 800);
  // The highest rate allowed, eight times the session's 48000 Hz, so 800 samples become 100.
  EXPECT_EQ(read_wav_file(ok, 1).size(), 100u);
  // At the session's rate and channel count: the samples through the same
  // conversions (full scale loses one step).
  auto same = write_wav("same.wav", 1, 48000, 16, 400);
  auto back = read_wav_file(same, 1);
  ASSERT_EQ(back.size(), 400u);
  EXPECT_EQ(back[3], 300);
  EXPECT_EQ(back[327], 32699);  // 32700 * 32767 / 32768, rounded
  auto stereo = write_wav("st.wav", 2, 24000, 16, 400);
  EXPECT_EQ(read_wav_file(stereo, 1).size(), 400u);  // 200 frames at half rate, mono
}

// A file already in the session's format takes a shorter road than one
// that is remixed: every 16-bit value must come out of both the same.
TEST_F(WavFiles, SessionFormatFileConvertsEveryValueAsTheRemixedRoad) {
  std::vector<std::int16_t> all(65536);
  // Runs through the whole 16-bit range, from -32768 at index 0 to 32767 at index 65535.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<std::int16_t>(static_cast<int>(i) - 32768);
  auto bytes = wav_bytes(all, 1);
  auto p = dir / "all.wav";
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
  auto mono = read_wav_file(p, 1);
  // Asking for two channels forces the remix. Mono is copied to both, so the left sample 2 * i
  // must equal the directly converted sample i.
  auto stereo = read_wav_file(p, 2);
  ASSERT_EQ(mono.size(), all.size());
  ASSERT_EQ(stereo.size(), 2 * all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    ASSERT_EQ(mono[i], stereo[2 * i]) << "value " << all[i];
    ASSERT_EQ(mono[i], to_i16(static_cast<float>(all[i]) / 32768.0f)) << "value " << all[i];
  }
  // Samples are divided by 32768 and multiplied by 32767, so the extremes move one step: -32768
  // gives -32767 and 32767 gives 32766.
  EXPECT_EQ(mono.front(), -32767);
  EXPECT_EQ(mono.back(), 32766);
}

TEST_F(WavFiles, SinkWritesHeaderAndSamplesOnce) {
  auto p = dir / "out.wav";
  {
    WavFileSink sink(p, 2);
    EXPECT_EQ(stdfs::file_size(p), 0u);
    // Three seconds of stereo: 288000 samples of two bytes, the 576000 expected after the 44-byte
    // header.
    std::vector<std::int16_t> s(3 * 48000 * 2, 5);
    sink.write(s.data(), s.size());
    sink.finish();
    EXPECT_EQ(stdfs::file_size(p), 44u + 576000u);
    // With the file gone, a second finish that wrote to the path again would bring it back.
    stdfs::remove(p);
    sink.finish();
    EXPECT_FALSE(stdfs::exists(p));
    EXPECT_FALSE(sink.failure());
  }
  std::ifstream f(dir / "none.wav");
  // A sink that got no samples must still leave a file the reader accepts.
  WavFileSink empty(dir / "empty.wav", 1);
  empty.finish();
  auto back = read_wav_file(dir / "empty.wav", 1);
  EXPECT_TRUE(back.empty());
}

TEST_F(WavFiles, SinkThatCannotWriteKeepsPathAndCause) {
  // On Linux this device can be opened, but writes to it fail for lack of space. Neither write nor
  // finish throws here; the cause is kept for failure().
  WavFileSink sink("/dev/full", 1);
  std::vector<std::int16_t> s(48000, 1);
  sink.write(s.data(), s.size());
  sink.finish();
  EXPECT_EQ(sink.failure().value_or(""), "could not write /dev/full: No space left on device");
  // A file that cannot be created is different: the constructor throws, as there is no sink to ask
  // afterwards.
  EXPECT_EQ(error_of([&] { WavFileSink(dir / "missing" / "x.wav", 1); }),
            "creating " + (dir / "missing" / "x.wav").string() + ": No such file or directory");
}

}  // namespace
}  // namespace j8::voice

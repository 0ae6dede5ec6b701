#include "j8/voice/audio.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <numbers>

#include <fmt/format.h>

#include "base/error/error.hpp"
#include "base/log/log.hpp"
#include "base/text/quote.hpp"
#include "j8/voice/audio_output_thread.hpp"
#include "platform/audio_devices.hpp"

namespace j8::voice {
namespace {

constexpr std::string_view kAudioLog = "j8::voice::audio";
// Rates past this are no audio file's: refused rather than resampled.
constexpr std::uint32_t kMaxWavRate = 384000;

std::pair<std::string_view, std::string_view> split_kind(std::string_view text) {
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return {text, {}};
  return {text.substr(0, colon), text.substr(colon + 1)};
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool matches(const platform::AudioDevice& d, std::string_view wanted) {
  auto w = lower(wanted);
  return lower(d.description).find(w) != std::string::npos || lower(d.name).find(w) != std::string::npos;
}

std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t le32(const std::uint8_t* p) {
  return std::uint32_t{p[0]} | (std::uint32_t{p[1]} << 8) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[3]} << 24);
}

}  // namespace

// ---- sample routines ----

std::int16_t to_i16(float x) {
  double v = std::round(static_cast<double>(x) * 32767.0);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0));
}

void remix_channels(const float* in, std::size_t count, std::uint32_t in_ch, std::uint32_t out_ch,
                    std::vector<float>& out) {
  if (in_ch == out_ch) {
    out.insert(out.end(), in, in + count);
    return;
  }
  for (std::size_t i = 0; i < count; i += in_ch) {
    std::size_t n = std::min<std::size_t>(in_ch, count - i);
    const float* c = in + i;
    if (out_ch == 1) {
      float sum = 0;
      for (std::size_t k = 0; k < n; ++k) sum += c[k];
      out.push_back(sum / static_cast<float>(n));
    } else if (out_ch == 2) {
      if (in_ch == 1 || n == 1) {
        out.push_back(c[0]);
        out.push_back(c[0]);
      } else {
        out.push_back(c[0]);
        out.push_back(c[1]);
      }
    } else {
      out.insert(out.end(), out_ch, 0.0f);
    }
  }
}

Resampler::Resampler(std::uint32_t in_rate, std::uint32_t out_rate, std::uint32_t channels)
    : ratio_(static_cast<double>(in_rate) / static_cast<double>(out_rate)), channels_(channels), prev_(channels, 0.0f) {}

void Resampler::process(const float* in, std::size_t count, std::vector<float>& out) {
  if (std::abs(ratio_ - 1.0) < 1e-9) {
    out.insert(out.end(), in, in + count);
    return;
  }
  const std::size_t frames = count / channels_;
  if (frames == 0) return;
  if (!primed_) {
    std::copy_n(in, channels_, prev_.begin());
    primed_ = true;
  }
  while (pos_ < static_cast<double>(frames)) {
    auto i = static_cast<std::size_t>(pos_);
    double t = pos_ - static_cast<double>(i);
    for (std::uint32_t c = 0; c < channels_; ++c) {
      float a = i == 0 ? prev_[c] : in[(i - 1) * channels_ + c];
      float b = in[i * channels_ + c];
      out.push_back(static_cast<float>(a + (b - a) * t));
    }
    pos_ += ratio_;
  }
  pos_ -= static_cast<double>(frames);
  std::copy_n(in + (frames - 1) * channels_, channels_, prev_.begin());
}

// ---- WAV files ----

std::vector<std::int16_t> read_wav_file(const std::filesystem::path& path, std::uint32_t channels) {
  // The file in one buffer sized from the file's length, its samples then
  // converted in place: a minute of stereo is 11 MB, read and touched once.
  std::vector<std::int16_t> store;
  std::size_t size = 0;
  {
    std::ifstream f(path, std::ios::binary);
    if (!f) {
      std::string cause = std::strerror(errno);
      with_context(fmt::format("reading {}", path.string()), [&] { throw j8::Error(cause); });
    }
    std::error_code ec;
    const auto length = std::filesystem::file_size(path, ec);
    // One sample more than the file, so that the read that fills it meets the end.
    if (!ec) store.resize(length / 2 + 1);
    for (;;) {
      if (size == store.size() * 2) store.resize(std::max<std::size_t>(store.size() * 2, 1 << 15));
      f.read(reinterpret_cast<char*>(store.data()) + size, static_cast<std::streamsize>(store.size() * 2 - size));
      size += static_cast<std::size_t>(f.gcount());
      if (!f) break;
    }
    if (f.bad()) throw j8::Error(fmt::format("reading {}", path.string()));
  }
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(store.data());
  if (size < 44 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0) {
    throw j8::Error(fmt::format("{} is not a WAV file", path.string()));
  }
  std::uint32_t file_channels = 0, rate = 0, bits = 0;
  std::vector<float> samples;
  bool found = false;
  std::size_t at = 12;
  while (at + 8 <= size) {
    const std::uint8_t* h = bytes + at;
    const std::uint32_t chunk = le32(h + 4);
    const std::size_t body = at + 8;
    const std::size_t body_len = std::min<std::size_t>(chunk, size - body);
    if (std::memcmp(h, "fmt ", 4) == 0 && body_len >= 16) {
      const std::uint16_t tag = le16(bytes + body);
      if (tag != 1 && tag != 0xFFFE) throw j8::Error("only PCM WAV files are supported");
      file_channels = le16(bytes + body + 2);
      rate = le32(bytes + body + 4);
      bits = le16(bytes + body + 14);
    } else if (std::memcmp(h, "data", 4) == 0) {
      if (bits != 16 || file_channels < 1 || file_channels > 8) {
        throw j8::Error(fmt::format("only 16-bit PCM WAV files are supported (got {}-bit, {} channels)", bits,
                                    file_channels));
      }
      if (rate == 0 || rate > kMaxWavRate) {
        throw j8::Error(fmt::format("{} has a sample rate of {} Hz; only 1..{} Hz can be read", path.string(), rate,
                                    kMaxWavRate));
      }
      if (rate == kSessionRate && file_channels == channels) {
        // Nothing to remix or resample: one pass, the same conversions, each
        // of the 65,536 values worked out once. Sample i is written over
        // bytes 2i and 2i+1, which lie before the ones it is read from.
        static const auto kSame = [] {
          std::vector<std::int16_t> t(65536);
          for (int v = -32768; v <= 32767; ++v) t[static_cast<std::size_t>(v + 32768)] = to_i16(static_cast<float>(v) / 32768.0f);
          return t;
        }();
        const std::size_t count = body_len / 2;
        for (std::size_t i = 0; i < count; ++i) {
          store[i] = kSame[static_cast<std::uint16_t>(le16(bytes + body + 2 * i) ^ 0x8000)];
        }
        store.resize(count);
        return store;
      }
      samples.reserve(body_len / 2);
      for (std::size_t i = 0; i + 1 < body_len; i += 2) {
        samples.push_back(static_cast<float>(static_cast<std::int16_t>(le16(bytes + body + i))) / 32768.0f);
      }
      found = true;
      break;
    }
    at = body + chunk + (chunk & 1);
  }
  if (!found) throw j8::Error(fmt::format("{} has no audio data", path.string()));
  std::vector<float> mixed;
  if (file_channels > 2) {
    std::vector<float> mono;
    remix_channels(samples.data(), samples.size(), file_channels, 1, mono);
    remix_channels(mono.data(), mono.size(), 1, channels, mixed);
  } else {
    remix_channels(samples.data(), samples.size(), file_channels, channels, mixed);
  }
  std::vector<float> resampled;
  Resampler(rate, kSessionRate, channels).process(mixed.data(), mixed.size(), resampled);
  std::vector<std::int16_t> out(resampled.size());
  std::transform(resampled.begin(), resampled.end(), out.begin(), to_i16);
  return out;
}

std::vector<std::uint8_t> wav_bytes(const std::vector<std::int16_t>& samples, std::uint32_t channels) {
  std::vector<std::uint8_t> out;
  out.reserve(44 + samples.size() * 2);
  auto text = [&](const char* s) { out.insert(out.end(), s, s + 4); };
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  };
  auto u16 = [&](std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  const auto data_len = static_cast<std::uint32_t>(samples.size() * 2);
  text("RIFF");
  u32(data_len + 36);
  text("WAVE");
  text("fmt ");
  u32(16);
  u16(1);
  u16(channels);
  u32(kSessionRate);
  u32(channels * 96000);
  u16(channels * 2);
  u16(16);
  text("data");
  u32(data_len);
  for (auto s : samples) u16(static_cast<std::uint16_t>(s));
  return out;
}

WavFileSink::WavFileSink(std::filesystem::path path, std::uint32_t c) : path_(std::move(path)) {
  channels = c;
  std::FILE* f = std::fopen(path_.c_str(), "wb");
  if (!f) {
    std::string cause = std::strerror(errno);
    with_context(fmt::format("creating {}", path_.string()), [&] { throw j8::Error(cause); });
  }
  std::fclose(f);
}

void WavFileSink::write(const std::int16_t* samples, std::size_t count) {
  if (samples_.size() >= std::size_t{channels} * kWavLimitPerChannel) return;
  samples_.insert(samples_.end(), samples, samples + count);
}

void WavFileSink::finish() {
  if (finished_) return;
  finished_ = true;
  auto bytes = wav_bytes(samples_, channels);
  std::FILE* f = std::fopen(path_.c_str(), "wb");
  std::string cause;
  if (!f) {
    cause = std::strerror(errno);
  } else {
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    int err = errno;
    ok = (std::fclose(f) == 0) && ok;
    if (!ok) cause = std::strerror(err ? err : errno);
  }
  if (cause.empty()) return;
  std::string text = fmt::format("could not write {}: {}", path_.string(), cause);
  log::warn(kAudioLog, "{}", text);
  set_failure(std::move(text));
}

// ---- sources ----

AudioSource parse_audio_source(std::string_view text) {
  auto [kind, arg] = split_kind(text);
  if (kind == "default" || kind == "mic") {
    return SourceMic{arg.empty() ? std::nullopt : std::optional<std::string>(arg)};
  }
  if (kind == "loopback") return SourceLoopback{};
  if (kind == "silence") return SourceSilence{};
  if (kind == "tone") {
    float hz = 0;
    auto r = std::from_chars(arg.data(), arg.data() + arg.size(), hz);
    if (arg.empty() || r.ec != std::errc() || r.ptr != arg.data() + arg.size() || !std::isfinite(hz) || hz < 20 ||
        hz > 20000) {
      throw j8::Error("tone:<hz> needs 20..20000");
    }
    return SourceTone{hz};
  }
  if (kind == "click") {
    std::string_view digits = arg;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint32_t ms = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), ms);
    if (digits.empty() || r.ec != std::errc() || r.ptr != digits.data() + digits.size() || ms < 50 || ms > 10000) {
      throw j8::Error("click:<ms> needs 50..10000");
    }
    return SourceClick{ms};
  }
  if (kind == "file" && !arg.empty()) return SourceFile{std::filesystem::path(std::string(arg))};
  throw j8::Error(fmt::format("unknown source {}; use default, mic:<name>, tone:<hz>, click:<ms>, file:<wav> or silence",
                              text::debug_quoted(text)));
}

PacedSource::PacedSource(AudioSource kind, std::uint32_t frame_samples, std::uint32_t channels,
                         std::vector<std::int16_t> file)
    : kind_(std::move(kind)),
      n_(frame_samples),
      c_(channels),
      start_(Clock::now()),
      period_(std::chrono::microseconds(std::uint64_t{frame_samples} * 1'000'000 / kSessionRate)),
      file_(std::move(file)) {
  if (auto* click = std::get_if<SourceClick>(&kind_)) click_period_ = click->period_ms * 48;
}

std::optional<std::span<const std::int16_t>> PacedSource::next(Clock::time_point now) {
  // Every frame due by now is computed in order, whether kept or dropped:
  // the audio keeps its place in time.
  while (!ended_ && at(made_) <= now) {
    Frame f;
    if (spare_.empty()) {
      f.resize(std::size_t{n_} * c_);
    } else {
      f = std::move(spare_.back());
      spare_.pop_back();
    }
    if (!fill(f)) {
      ended_ = true;
      spare_.push_back(std::move(f));
      break;
    }
    if (held_.size() < kRoom) {
      held_.emplace_back(made_, std::move(f));
    } else {
      spare_.push_back(std::move(f));
    }
    ++made_;
  }
  if (held_.empty()) return std::nullopt;
  if (!taken_.empty()) spare_.push_back(std::move(taken_));
  taken_ = std::move(held_.front().second);
  held_.pop_front();
  return std::span<const std::int16_t>(taken_);
}

bool PacedSource::fill(Frame& f) {
  const std::uint32_t n = n_, c = c_;
  if (auto* tone = std::get_if<SourceTone>(&kind_)) {
    const double step = static_cast<double>(tone->hz) * 2 * std::numbers::pi / kSessionRate;
    for (std::uint32_t i = 0; i < n; ++i) {
      auto v = static_cast<std::int16_t>(std::clamp(std::sin(phase_) * 12000.0, -32768.0, 32767.0));
      std::fill_n(f.begin() + std::size_t{i} * c, c, v);
      phase_ = std::fmod(phase_ + step, 2 * std::numbers::pi);
    }
  } else if (std::holds_alternative<SourceClick>(kind_)) {
    for (std::uint32_t i = 0; i < n; ++i) {
      std::int16_t v = 0;
      if (click_pos_ == 0) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                      .count();
        std::fprintf(stderr, "click_at_ns=%lld\n", static_cast<long long>(std::max<long long>(ns, 0)));
      }
      if (click_pos_ <= 239) {
        v = static_cast<std::int16_t>(std::clamp(
            std::sin(click_pos_ * 2 * std::numbers::pi * 1000 / kSessionRate) * 24000.0, -32768.0, 32767.0));
      }
      std::fill_n(f.begin() + std::size_t{i} * c, c, v);
      click_pos_ = (click_pos_ + 1) % click_period_;
    }
  } else if (std::holds_alternative<SourceFile>(kind_)) {
    if (file_pos_ >= file_.size()) return false;
    std::size_t take = std::min(f.size(), file_.size() - file_pos_);
    std::copy_n(file_.begin() + static_cast<std::ptrdiff_t>(file_pos_), take, f.begin());
    std::fill(f.begin() + static_cast<std::ptrdiff_t>(take), f.end(), std::int16_t{0});
    file_pos_ += take;
  } else {
    std::fill(f.begin(), f.end(), std::int16_t{0});
  }
  return true;
}

AudioInput::~AudioInput() {
  if (frames) frames->close();
  device_.reset();
}

namespace {

// The capture pipeline: the device's floats remixed, resampled and cut into
// frames, each offered without waiting.
struct CapturePipeline {
  std::uint32_t c, n, device_channels;
  Resampler resampler;
  std::vector<float> mixed, pending;
  std::shared_ptr<FrameQueue> out;
  void operator()(const float* in, std::size_t count) {
    mixed.clear();
    remix_channels(in, count, device_channels, c, mixed);
    resampler.process(mixed.data(), mixed.size(), pending);
    const std::size_t want = std::size_t{n} * c;
    std::size_t at = 0;
    while (pending.size() - at >= want) {
      Frame f(want);
      std::transform(pending.begin() + static_cast<std::ptrdiff_t>(at),
                     pending.begin() + static_cast<std::ptrdiff_t>(at + want), f.begin(), to_i16);
      out->try_push(std::move(f));
      at += want;
    }
    pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(at));
  }
};

std::string choose_capture_device(const AudioSource& source) {
  if (std::holds_alternative<SourceLoopback>(source)) {
    auto sink = platform::default_audio_device(false);
    if (!sink) throw j8::Error("no output device to capture");
    for (const auto& d : platform::list_audio_devices(true)) {
      if (d.monitor && d.name == *sink + ".monitor") return d.name;
    }
    throw j8::Error("no output device to capture");
  }
  const auto& mic = std::get<SourceMic>(source);
  if (mic.name) {
    std::vector<platform::AudioDevice> list;
    try {
      list = platform::list_audio_devices(true);
    } catch (...) {
      std::throw_with_nested(j8::Error("listing input devices"));
    }
    for (const auto& d : list) {
      if (matches(d, *mic.name)) return d.name;
    }
    throw j8::Error("no input device matching " + text::debug_quoted(*mic.name));
  }
  auto name = platform::default_audio_device(true);
  if (!name) throw j8::Error("no microphone found (or microphone access was not granted)");
  return *name;
}

}  // namespace

std::unique_ptr<AudioInput> open_audio_source(const AudioSource& source, std::uint32_t channels,
                                              std::uint32_t frame_samples) {
  auto input = std::unique_ptr<AudioInput>(new AudioInput());
  input->channels = channels;
  if (std::holds_alternative<SourceMic>(source) || std::holds_alternative<SourceLoopback>(source)) {
    input->frames = std::make_shared<FrameQueue>(32);
    auto frames = input->frames;
    auto open = [source, channels, frame_samples, frames](const std::optional<std::string>&, std::uint8_t,
                                                            std::shared_ptr<platform::PlaybackQueue>) {
      std::string name = choose_capture_device(source);
      // The stream's rate and channels are known once it is open; buffers
      // captured before are dropped.
      struct Slot {
        std::optional<CapturePipeline> pipeline;
        std::atomic<bool> ready{false};
      };
      auto slot = std::make_shared<Slot>();
      auto opened = platform::open_audio_capture(name, [slot](const float* s, std::size_t n) {
        if (slot->ready.load(std::memory_order_acquire)) (*slot->pipeline)(s, n);
      });
      slot->pipeline.emplace(CapturePipeline{channels, frame_samples, opened.channels,
                                             Resampler(opened.sample_rate, kSessionRate, channels), {}, {}, frames});
      slot->ready.store(true, std::memory_order_release);
      struct Held : platform::AudioOutputStream {
        std::unique_ptr<platform::AudioCaptureStream> s;
      };
      auto held = std::make_unique<Held>();
      held->s = std::move(opened.stream);
      return platform::OpenedAudioOutput{std::move(held), opened.channels, opened.sample_rate};
    };
    input->device_ = std::shared_ptr<SpeakerOutput>(
        SpeakerOutput::start(std::move(open), std::nullopt, 0, nullptr, SpeakerOutput::kStartLimit, "voice-capture"));
    return input;
  }
  std::vector<std::int16_t> file;
  if (auto* f = std::get_if<SourceFile>(&source)) file = read_wav_file(f->path, channels);
  input->paced = std::make_unique<PacedSource>(source, frame_samples, channels, std::move(file));
  return input;
}

// ---- sinks ----

AudioSink parse_audio_sink(std::string_view text) {
  auto [kind, arg] = split_kind(text);
  if (kind == "default" || kind == "speaker") {
    return SinkDevice{arg.empty() ? std::nullopt : std::optional<std::string>(arg)};
  }
  if (kind == "virtual-mic") return SinkVirtualMic{};
  if (kind == "null") return SinkNull{};
  if (kind == "file" && !arg.empty()) return SinkFile{std::filesystem::path(std::string(arg))};
  throw j8::Error(fmt::format("unknown sink {}; use default, null or file:<wav>", text::debug_quoted(text)));
}

namespace {

class NullSink : public AudioOutput {
 public:
  void write(const std::int16_t*, std::size_t) override {}
  void finish() override {}
};

class DeviceSink : public AudioOutput {
 public:
  DeviceSink(std::shared_ptr<SpeakerOutput> worker, std::shared_ptr<platform::PlaybackQueue> queue, std::uint32_t c)
      : worker_(std::move(worker)),
        queue_(std::move(queue)),
        d_(static_cast<std::uint32_t>(worker_->started().channels)),
        r_(worker_->started().sample_rate),
        limit_(std::size_t{d_} * r_ / 4),
        resampler_(kSessionRate, r_, d_) {
    channels = c;
  }
  ~DeviceSink() override { finish(); }
  void write(const std::int16_t* samples, std::size_t count) override {
    floats_.resize(count);
    for (std::size_t i = 0; i < count; ++i) floats_[i] = static_cast<float>(samples[i]) / 32768.0f;
    mixed_.clear();
    remix_channels(floats_.data(), count, channels, d_, mixed_);
    std::vector<float> out;
    resampler_.process(mixed_.data(), mixed_.size(), out);
    std::lock_guard lock(queue_->mutex);
    queue_->samples.insert(queue_->samples.end(), out.begin(), out.end());
    while (queue_->samples.size() > limit_) queue_->samples.pop_front();
  }
  void finish() override {
    if (worker_) worker_->stop();
    worker_.reset();
  }

 private:
  std::shared_ptr<SpeakerOutput> worker_;
  std::shared_ptr<platform::PlaybackQueue> queue_;
  std::uint32_t d_, r_;
  std::size_t limit_;
  Resampler resampler_;
  std::vector<float> floats_, mixed_;
};

std::optional<std::string> output_device_named(std::string_view wanted, bool exclude) {
  static constexpr std::string_view kExcluded[] = {"oculus",   "meta quest",      "steam streaming", "parsec",
                                                   "sunshine", "virtual desktop", "vive",            "wireless controller"};
  for (const auto& d : platform::list_audio_devices(false)) {
    if (exclude && std::any_of(std::begin(kExcluded), std::end(kExcluded), [&](std::string_view x) {
          return lower(d.description).find(x) != std::string::npos || lower(d.name).find(x) != std::string::npos;
        })) {
      continue;
    }
    if (matches(d, wanted)) return d.name;
  }
  return std::nullopt;
}

std::optional<std::string> output_override() {
  const char* v = std::getenv("J8_VOICE_OUTPUT");
  if (!v) return std::nullopt;
  std::string_view s(v);
  if (s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos) return std::nullopt;
  return std::string(s);
}

constexpr const char* kNoVirtualDevice =
    "no virtual audio device found; install a virtual audio cable driver (see the j8d README, \"Voice\"), or set "
    "J8_VOICE_OUTPUT to the name of the output device apps record from";

std::string choose_playback_device(const AudioSink& sink) {
  if (std::holds_alternative<SinkVirtualMic>(sink)) {
    for (const auto& wanted : virtual_output_candidates()) {
      if (auto name = output_device_named(wanted, false)) return *name;
    }
    try {
      return platform::ensure_virtual_microphone();
    } catch (const std::exception&) {
      throw j8::Error(kNoVirtualDevice);
    }
  }
  const auto& dev = std::get<SinkDevice>(sink);
  if (dev.name) {
    std::optional<std::string> found;
    try {
      found = output_device_named(*dev.name, false);
    } catch (...) {
      std::throw_with_nested(j8::Error("listing output devices"));
    }
    if (!found) throw j8::Error("no output device matching " + text::debug_quoted(*dev.name));
    return *found;
  }
  auto name = platform::default_audio_device(false);
  if (!name) throw j8::Error("no audio output device");
  return *name;
}

}  // namespace

std::unique_ptr<AudioOutput> open_audio_sink(const AudioSink& sink, std::uint32_t channels,
                                             const platform::AudioOutputOpener& open) {
  if (auto* file = std::get_if<SinkFile>(&sink)) return std::make_unique<WavFileSink>(file->path, channels);
  if (std::holds_alternative<SinkNull>(sink)) {
    auto s = std::make_unique<NullSink>();
    s->channels = channels;
    return s;
  }
  auto queue = std::make_shared<platform::PlaybackQueue>();
  auto chosen = [sink, open](const std::optional<std::string>&, std::uint8_t mode,
                             std::shared_ptr<platform::PlaybackQueue> q) {
    return open(choose_playback_device(sink), mode, std::move(q));
  };
  std::uint8_t mode = std::holds_alternative<SinkVirtualMic>(sink) ? 1 : 0;
  std::shared_ptr<SpeakerOutput> worker = SpeakerOutput::start(std::move(chosen), std::nullopt, mode, queue);
  return std::make_unique<DeviceSink>(std::move(worker), std::move(queue), channels);
}

// ---- hints ----

std::vector<std::string> virtual_output_candidates() {
  std::vector<std::string> out;
  if (auto v = output_override()) out.push_back(*v);
  // This machine's own virtual microphone comes before the cables' names.
  out.push_back("j8_voice_mic");
  for (const char* n : {"Virtual Cable", "CABLE Input", "Virtual Audio", "VB-Audio", "Virtual Speaker"}) out.push_back(n);
  return out;
}

std::optional<std::string> find_virtual_output_name() {
  const bool exclude = !output_override();
  try {
    for (const auto& wanted : virtual_output_candidates()) {
      if (auto name = output_device_named(wanted, exclude)) return name;
    }
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

namespace {
constexpr const char* kInstallText =
    "No PulseAudio (or PipeWire pulse) server answers, so J8 cannot make its virtual microphone. Start the "
    "session's audio server, or set J8_VOICE_OUTPUT to the output device's name if J8 does not find it.";
}

VoiceDeviceHints voice_device_hints() {
  VoiceDeviceHints h;
  bool server = true;
  try {
    (void)platform::default_audio_device(false);
  } catch (const std::exception&) {
    server = false;
  }
  h.available = server;
  auto name = find_virtual_output_name();
  // The null output and its recording end are made when a session first
  // needs them.
  if (!name && server) name = "j8_voice_mic";
  if (name) {
    h.virtual_mic = {{"state", "ready"},
                     {"name", *name},
                     {"how_to_use", fmt::format("Remote voice is played into \"{}\"; pick its recording end (for "
                                                "J8's own device the input \"j8_mic\", for a cable the \"CABLE "
                                                "Output\"-style device) as the input in the app that should hear it.",
                                                *name)}};
  } else {
    h.virtual_mic = {{"state", "unavailable"}, {"how_to_use", kInstallText}};
  }
  if (server) {
    h.speaker_capture = {{"state", "ready"},
                         {"how_to_use", "Captures what this machine plays (the monitor of the default output)."}};
  } else {
    h.speaker_capture = {{"state", "unavailable"}, {"how_to_use", "speaker capture is unavailable"}};
  }
  return h;
}

std::variant<AudioSink, std::string> default_host_sink() {
  auto h = voice_device_hints();
  if (h.virtual_mic.front().second == "ready") return AudioSink{SinkVirtualMic{}};
  for (const auto& [k, v] : h.virtual_mic) {
    if (k == "how_to_use") return v;
  }
  return std::string("no virtual audio device");
}

std::optional<std::string> check_speaker_capture() {
  auto h = voice_device_hints();
  if (h.speaker_capture.front().second == "ready") return std::nullopt;
  for (const auto& [k, v] : h.speaker_capture) {
    if (k == "how_to_use") return v;
  }
  return std::string("speaker capture is unavailable");
}

}  // namespace j8::voice

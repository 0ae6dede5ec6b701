// Audio sources and sinks of a voice session, in the session format: 48 kHz,
// signed 16-bit, C interleaved channels, frames of N sample-frames. Device
// streams are chosen and opened through platform/ and run on threads of
// their own ("voice-capture", "voice-playback"); computed sources (tones,
// clicks, files, silence) are taken on their consumer's clock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/audio_output.hpp"

namespace j8::voice {

inline constexpr std::uint32_t kSessionRate = 48000;

// A bounded queue between threads (and the endpoint's task, which only
// uses the non-blocking calls). Closing wakes every waiter.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}
  bool try_push(T v) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(v));
      cv_.notify_all();
    }
    notify();
    return true;
  }
  // Called after each item that arrives and at the close, on the
  // producer's thread; set before the producer starts.
  void on_change(std::function<void()> f) {
    std::lock_guard lock(mu_);
    on_change_ = std::move(f);
  }
  // Waits while full; false once closed.
  bool push(T v) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(v));
    cv_.notify_all();
    return true;
  }
  // Waits for an item; nothing once closed and drained.
  std::optional<T> pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return take(lock);
  }
  std::optional<T> try_pop() {
    std::unique_lock lock(mu_);
    return take(lock);
  }
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }
    notify();
  }
  bool closed_and_empty() {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }

 private:
  void notify() {
    std::function<void()> f;
    {
      std::lock_guard lock(mu_);
      f = on_change_;
    }
    if (f) f();
  }
  std::optional<T> take(std::unique_lock<std::mutex>&) {
    if (items_.empty()) return std::nullopt;
    T v = std::move(items_.front());
    items_.pop_front();
    cv_.notify_all();
    return v;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t capacity_;
  bool closed_ = false;
  std::function<void()> on_change_;
};

using Frame = std::vector<std::int16_t>;
using FrameQueue = BoundedQueue<Frame>;

// ---- sample routines ----

void remix_channels(const float* in, std::size_t count, std::uint32_t in_channels, std::uint32_t out_channels,
                    std::vector<float>& out);

// Linear interpolation from one rate to another.
class Resampler {
 public:
  Resampler(std::uint32_t in_rate, std::uint32_t out_rate, std::uint32_t channels);
  void process(const float* in, std::size_t count, std::vector<float>& out);

 private:
  double ratio_, pos_ = 0;
  std::uint32_t channels_;
  std::vector<float> prev_;
  bool primed_ = false;
};

std::int16_t to_i16(float x);

// The file's samples at 48 kHz with `channels` interleaved channels. Throws
// j8::Error ("reading {}", "{} is not a WAV file", ...).
std::vector<std::int16_t> read_wav_file(const std::filesystem::path& path, std::uint32_t channels);
// The 44-byte header and the samples, as one block.
std::vector<std::uint8_t> wav_bytes(const std::vector<std::int16_t>& samples, std::uint32_t channels);

// ---- sources ----

struct SourceMic {
  std::optional<std::string> name;
  bool operator==(const SourceMic&) const = default;
};
struct SourceLoopback {
  bool operator==(const SourceLoopback&) const = default;
};
struct SourceTone {
  float hz = 0;
  bool operator==(const SourceTone&) const = default;
};
struct SourceClick {
  std::uint32_t period_ms = 0;
  bool operator==(const SourceClick&) const = default;
};
struct SourceFile {
  std::filesystem::path path;
  bool operator==(const SourceFile&) const = default;
};
struct SourceSilence {
  bool operator==(const SourceSilence&) const = default;
};
using AudioSource = std::variant<SourceMic, SourceLoopback, SourceTone, SourceClick, SourceFile, SourceSilence>;

// Throws j8::Error with the grammar's message.
AudioSource parse_audio_source(std::string_view text);

// A source computed where it is consumed (tone, click, file, silence): frame
// k is due at `start + k × period`, from the instant the source was opened,
// and its consumer takes each on its own clock instead of a thread handing
// it over (a thread's wake-up and a hand-over less per frame).
class PacedSource {
 public:
  using Clock = std::chrono::steady_clock;
  // Frames due and not yet taken are held up to this many; one that comes
  // due while as many wait is dropped, as a queue of this room drops it.
  static constexpr std::size_t kRoom = 32;
  PacedSource(AudioSource kind, std::uint32_t frame_samples, std::uint32_t channels, std::vector<std::int16_t> file);
  // When the next frame is (or was) due.
  Clock::time_point due() const { return held_.empty() ? at(made_) : at(held_.front().first); }
  // The next frame, once due() has come, valid until the next call; nothing
  // when a file has ended and every frame of it was taken. The frames'
  // buffers are reused.
  std::optional<std::span<const std::int16_t>> next(Clock::time_point now);
  // Every frame from the next on comes due `d` later (d >= 0).
  void delay(Clock::duration d) { start_ += std::max(d, Clock::duration(0)); }

 private:
  Clock::time_point at(std::uint64_t k) const { return start_ + period_ * static_cast<Clock::rep>(k); }
  bool fill(Frame& f);
  AudioSource kind_;
  std::uint32_t n_, c_;
  Clock::time_point start_;
  Clock::duration period_;
  std::uint64_t made_ = 0;  // frames computed, held or dropped
  bool ended_ = false;
  std::deque<std::pair<std::uint64_t, Frame>> held_;
  Frame taken_;
  std::vector<Frame> spare_;
  double phase_ = 0;
  std::uint32_t click_period_ = 0, click_pos_ = 0;
  std::vector<std::int16_t> file_;
  std::size_t file_pos_ = 0;
};

// An opened source: a device's frames of N × C samples arrive on `frames`
// (room for 32), which closes when the source ends; a computed one is
// `paced` (and `frames` is null). Destroying it stops the producer.
class AudioInput {
 public:
  ~AudioInput();
  std::shared_ptr<FrameQueue> frames;
  std::unique_ptr<PacedSource> paced;
  std::uint32_t channels = 0;

 private:
  friend std::unique_ptr<AudioInput> open_audio_source(const AudioSource&, std::uint32_t, std::uint32_t);
  std::shared_ptr<void> device_;
};

// Throws j8::Error with the opening failure.
std::unique_ptr<AudioInput> open_audio_source(const AudioSource& source, std::uint32_t channels,
                                              std::uint32_t frame_samples);

// ---- sinks ----

struct SinkDevice {
  std::optional<std::string> name;
  bool operator==(const SinkDevice&) const = default;
};
struct SinkVirtualMic {
  bool operator==(const SinkVirtualMic&) const = default;
};
struct SinkFile {
  std::filesystem::path path;
  bool operator==(const SinkFile&) const = default;
};
struct SinkNull {
  bool operator==(const SinkNull&) const = default;
};
using AudioSink = std::variant<SinkDevice, SinkVirtualMic, SinkFile, SinkNull>;

AudioSink parse_audio_sink(std::string_view text);

// An opened sink. `write` never fails; `finish` runs once. A sink that
// could not deliver its audio (a WAV file that could not be written) keeps
// the failure, "could not write {path}: {cause}", for its owner.
class AudioOutput {
 public:
  virtual ~AudioOutput() = default;
  virtual void write(const std::int16_t* samples, std::size_t count) = 0;
  virtual void finish() = 0;
  std::optional<std::string> failure() const {
    std::lock_guard lock(failure_mu_);
    return failure_;
  }
  std::uint32_t channels = 0;

 protected:
  void set_failure(std::string text) {
    std::lock_guard lock(failure_mu_);
    failure_ = std::move(text);
  }

 private:
  mutable std::mutex failure_mu_;
  std::optional<std::string> failure_;
};

// 600 s at 48 kHz per channel.
inline constexpr std::size_t kWavLimitPerChannel = 28'800'000;

class WavFileSink : public AudioOutput {
 public:
  // Creates (truncates) the file at once. Throws "creating {}: cause".
  WavFileSink(std::filesystem::path path, std::uint32_t channels);
  ~WavFileSink() override { finish(); }
  void write(const std::int16_t* samples, std::size_t count) override;
  void finish() override;
  std::size_t stored() const { return samples_.size(); }

 private:
  std::filesystem::path path_;
  std::vector<std::int16_t> samples_;
  bool finished_ = false;
};

// The device sinks go through `open`, the machine's (or a test's) outputs.
std::unique_ptr<AudioOutput> open_audio_sink(const AudioSink& sink, std::uint32_t channels,
                                             const platform::AudioOutputOpener& open);

// ---- device choice and hints ----

// The ordered names wanted for the virtual microphone's output device.
std::vector<std::string> virtual_output_candidates();
// The first output device (not excluded) matching a candidate.
std::optional<std::string> find_virtual_output_name();
// available, backend, virtual_mic, speaker_capture, as a JSON object text's
// members; blocking.
struct VoiceDeviceHints {
  bool available = false;
  std::string backend = "pulse";
  std::vector<std::pair<std::string, std::string>> virtual_mic;
  std::vector<std::pair<std::string, std::string>> speaker_capture;
};
VoiceDeviceHints voice_device_hints();
// The virtual microphone, made when missing; else the hint's text.
std::variant<AudioSink, std::string> default_host_sink();
std::optional<std::string> check_speaker_capture();

}  // namespace j8::voice

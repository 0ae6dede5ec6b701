// The speaker stream of a voice session, held open on a thread of its own:
// the device layer opens and keeps its streams on the thread that opened
// them, while the session itself runs as a task.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#include "platform/audio_output.hpp"

namespace j8::voice {

// What the thread reports once: the stream's channel count and rate, or
// the failure's text.
struct OutputStarted {
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
};
using OutputReport = std::variant<OutputStarted, std::string>;

// A one-slot blocking channel with one sender and one receiver.
class OutputReply {
 public:
  // False when the receiver gave up.
  bool send(OutputReport report);
  // Nothing when no report came within `limit`; the receiver is gone then.
  std::optional<OutputReport> receive_for(std::chrono::milliseconds limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<OutputReport> slot_;
  bool receiver_gone_ = false;
};

// The thread's body: opens the output, reports, then holds the stream until
// `stop` is set (checked every 50 ms) and releases it.
void audio_output_thread(platform::AudioOutputOpener open, std::optional<std::string> device, std::uint8_t mode,
                         std::shared_ptr<platform::PlaybackQueue> playback, std::shared_ptr<OutputReply> reply,
                         std::shared_ptr<std::atomic<bool>> stop);

// An open speaker stream; stopping it (or destroying it) releases the device
// within about 50 ms.
class SpeakerOutput {
 public:
  static constexpr auto kStartLimit = std::chrono::seconds(10);

  // Starts the thread (capture streams run on "voice-capture") and waits for its report. Throws
  // j8::Error with the device's failure, or "the audio device did not start
  // within 10 s"; a device that opens after that is released at once.
  static std::unique_ptr<SpeakerOutput> start(platform::AudioOutputOpener open, std::optional<std::string> device,
                                              std::uint8_t mode, std::shared_ptr<platform::PlaybackQueue> playback,
                                              std::chrono::milliseconds limit = kStartLimit,
                                              const char* thread_name = "voice-playback");
  ~SpeakerOutput();
  SpeakerOutput(const SpeakerOutput&) = delete;
  SpeakerOutput& operator=(const SpeakerOutput&) = delete;

  const OutputStarted& started() const { return started_; }
  // Sets the stop flag and waits for the thread to release the stream. May
  // be called from several threads.
  void stop();

 private:
  SpeakerOutput(std::thread thread, std::shared_ptr<std::atomic<bool>> stop, OutputStarted started)
      : thread_(std::move(thread)), stop_(std::move(stop)), started_(started) {}
  std::mutex join_mu_;
  std::thread thread_;
  std::shared_ptr<std::atomic<bool>> stop_;
  OutputStarted started_;
};

}  // namespace j8::voice

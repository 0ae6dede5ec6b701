// The voice service's open speaker streams, one per session that plays
// here. The daemon holds one set for its life and stops them all when it
// shuts down. Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "j8/voice/audio_output_thread.hpp"

namespace j8::voice {

class Speakers {
 public:
  explicit Speakers(platform::AudioOutputOpener open) : open_(std::move(open)) {}

  // Blocks up to 10 s while the device starts, so asynchronous callers run
  // it on the blocking pool. Throws j8::Error (also once stop_all ran).
  std::shared_ptr<SpeakerOutput> open(std::optional<std::string> device, std::uint8_t mode,
                                      std::shared_ptr<platform::PlaybackQueue> playback);
  // Stops every stream still open and refuses new ones.
  void stop_all();

 private:
  platform::AudioOutputOpener open_;
  std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<SpeakerOutput>> outputs_;
};

}  // namespace j8::voice

/*
 * Opens speaker streams and remembers them through weak pointers, so whoever holds the returned
 * pointer decides how long a stream lives, while shutdown can still reach the ones left.
 */
#include "j8/voice/speakers.hpp"

#include <algorithm>

#include "base/error/error.hpp"

namespace j8::voice {

namespace {
constexpr const char* kStopped = "the voice service has stopped";
}

std::shared_ptr<SpeakerOutput> Speakers::open(std::optional<std::string> device, std::uint8_t mode,
                                              std::shared_ptr<platform::PlaybackQueue> playback) {
  {
    std::lock_guard lock(mu_);
    if (stopped_) throw j8::Error(kStopped);
  }
  // Started without the lock, so a slow device does not hold up stop_all; stopped_ is therefore
  // checked again afterwards.
  std::shared_ptr<SpeakerOutput> out = SpeakerOutput::start(open_, std::move(device), mode, std::move(playback));
  std::lock_guard lock(mu_);
  // A shutdown while the device started: it goes with the others.
  if (stopped_) {
    out->stop();
    throw j8::Error(kStopped);
  }
  std::erase_if(outputs_, [](const std::weak_ptr<SpeakerOutput>& w) { return w.expired(); });
  outputs_.push_back(out);
  return out;
}

void Speakers::stop_all() {
  std::vector<std::weak_ptr<SpeakerOutput>> outputs;
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
    // Taking the list out lets the streams be stopped without holding the lock.
    outputs.swap(outputs_);
  }
  for (auto& w : outputs) {
    if (auto s = w.lock()) s->stop();
  }
}

}  // namespace j8::voice

// An audio output for tests: opens at once, fails with a set text, or waits
// until released; counts the streams it opened and those still held.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "base/error/error.hpp"
#include "platform/audio_output.hpp"

namespace j8::platform {

// The opener's closure and each Stream hold a shared_ptr to this object, so it outlives them even
// if the test lets go first. It must itself be owned by a shared_ptr before opener() is called, as
// shared_from_this() throws otherwise.
class FakeAudioOutput : public std::enable_shared_from_this<FakeAudioOutput> {
 public:
  struct Seen {
    std::optional<std::string> device;
    std::uint8_t mode = 0;
    bool had_playback = false;
  };

  void fail_with(std::string text) {
    std::lock_guard lock(mu_);
    failure_ = std::move(text);
  }
  // Opens wait until release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int opened() const { return opened_.load(); }
  int live() const { return live_.load(); }
  Seen last() const {
    std::lock_guard lock(mu_);
    return last_;
  }

  AudioOutputOpener opener() {
    return [self = shared_from_this()](const std::optional<std::string>& device, std::uint8_t mode,
                                       std::shared_ptr<PlaybackQueue> playback) {
      return self->open(device, mode, std::move(playback));
    };
  }

 private:
  class Stream : public AudioOutputStream {
   public:
    explicit Stream(std::shared_ptr<FakeAudioOutput> owner) : owner_(std::move(owner)) { ++owner_->live_; }
    ~Stream() override { --owner_->live_; }

   private:
    std::shared_ptr<FakeAudioOutput> owner_;
  };

  OpenedAudioOutput open(const std::optional<std::string>& device, std::uint8_t mode,
                         std::shared_ptr<PlaybackQueue> playback) {
    std::unique_lock lock(mu_);
    // Recorded before the wait and before the failure check, so last() shows what was asked for
    // even while the open is held or when it fails.
    last_ = Seen{device, mode, playback != nullptr};
    cv_.wait(lock, [&] { return !held_; });
    // Read after the wait, so a text set during a hold also fails the opens already waiting. It
    // stays set: later opens fail too, and failed ones are not counted.
    if (failure_) throw j8::Error(*failure_);
    ++opened_;
    lock.unlock();
    return OpenedAudioOutput{std::make_unique<Stream>(shared_from_this()), 2, 48000};
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::string> failure_;
  bool held_ = false;
  Seen last_;
  // Atomic because the getters and Stream's constructor and destructor touch them without mu_.
  std::atomic<int> opened_{0}, live_{0};
};

}  // namespace j8::platform

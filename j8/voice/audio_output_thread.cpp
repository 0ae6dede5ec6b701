#include "j8/voice/audio_output_thread.hpp"

#include <pthread.h>

#include "base/error/error.hpp"

namespace j8::voice {

bool OutputReply::send(OutputReport report) {
  {
    std::lock_guard lock(mu_);
    if (receiver_gone_ || slot_) return false;
    slot_ = std::move(report);
  }
  cv_.notify_one();
  return true;
}

std::optional<OutputReport> OutputReply::receive_for(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return slot_.has_value(); })) {
    receiver_gone_ = true;
    return std::nullopt;
  }
  OutputReport r = std::move(*slot_);
  slot_.reset();
  receiver_gone_ = true;
  return r;
}

void audio_output_thread(platform::AudioOutputOpener open, std::optional<std::string> device, std::uint8_t mode,
                         std::shared_ptr<platform::PlaybackQueue> playback, std::shared_ptr<OutputReply> reply,
                         std::shared_ptr<std::atomic<bool>> stop) {
  platform::OpenedAudioOutput opened;
  try {
    opened = open(device, mode, std::move(playback));
  } catch (const std::exception& e) {
    reply->send(error_chain(e));
    return;
  }
  // A receiver that gave up is no reason to drop the stream early: the stop
  // flag alone ends it.
  reply->send(OutputStarted{opened.channels, opened.sample_rate});
  while (!stop->load()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  opened.stream.reset();
}

std::unique_ptr<SpeakerOutput> SpeakerOutput::start(platform::AudioOutputOpener open, std::optional<std::string> device,
                                                    std::uint8_t mode, std::shared_ptr<platform::PlaybackQueue> playback,
                                                    std::chrono::milliseconds limit, const char* thread_name) {
  auto reply = std::make_shared<OutputReply>();
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread thread(audio_output_thread, std::move(open), std::move(device), mode, std::move(playback), reply, stop);
  ::pthread_setname_np(thread.native_handle(), thread_name);
  auto report = reply->receive_for(limit);
  if (!report) {
    // Nobody will hold this stream: a device that opens late goes at once.
    stop->store(true);
    thread.detach();
    throw j8::Error("the audio device did not start within 10 s");
  }
  if (auto* failure = std::get_if<std::string>(&*report)) {
    thread.join();
    throw j8::Error(*failure);
  }
  return std::unique_ptr<SpeakerOutput>(new SpeakerOutput(std::move(thread), stop, std::get<OutputStarted>(*report)));
}

SpeakerOutput::~SpeakerOutput() { stop(); }

void SpeakerOutput::stop() {
  stop_->store(true);
  std::lock_guard lock(join_mu_);
  if (thread_.joinable()) thread_.join();
}

}  // namespace j8::voice

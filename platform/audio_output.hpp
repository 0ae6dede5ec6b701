// The speaker side of the machine's audio devices: opening a playback
// stream. A stream plays from the shared playback queue until it is
// destroyed, which releases the device.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace j8::platform {

// Samples waiting to be played (interleaved floats at the stream's own
// channel count and rate). The voice session fills it; the stream drains it
// on the audio system's thread.
struct PlaybackQueue {
  std::mutex mutex;
  std::deque<float> samples;
};

class AudioOutputStream {
 public:
  virtual ~AudioOutputStream() = default;
};

struct OpenedAudioOutput {
  std::unique_ptr<AudioOutputStream> stream;
  std::uint64_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// Opens the named output device (the default one when absent); `mode`
// passes through to the device layer. Throws j8::Error with the device
// layer's text ("no audio output device", ...). Blocks while the device
// starts.
using AudioOutputOpener = std::function<OpenedAudioOutput(const std::optional<std::string>& device, std::uint8_t mode,
                                                          std::shared_ptr<PlaybackQueue> playback)>;

// This machine's audio output.
AudioOutputOpener system_audio_output();

}  // namespace j8::platform

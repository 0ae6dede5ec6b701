// The machine's audio devices for voice sessions: capture streams (a
// microphone, or what the machine plays) and the device facts the voice
// layer chooses from. Playback streams are platform/audio_output.hpp's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace j8::platform {

struct AudioDevice {
  std::string name;         // the audio server's own name
  std::string description;  // the text the system shows for it
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool monitor = false;  // a capture device that records an output device
};

// Blocking. Throws j8::Error when the audio server cannot be reached.
std::vector<AudioDevice> list_audio_devices(bool capture);
// The default output (render) or input (capture) device's name, if any.
std::optional<std::string> default_audio_device(bool capture);

class AudioCaptureStream {
 public:
  virtual ~AudioCaptureStream() = default;
};

struct OpenedAudioCapture {
  std::unique_ptr<AudioCaptureStream> stream;
  std::uint32_t channels = 0;
  std::uint32_t sample_rate = 0;
};

// Receives each captured buffer: interleaved floats at the stream's channel
// count and rate, `count` samples. Called on the stream's own thread; must
// not block.
using CaptureCallback = std::function<void(const float* samples, std::size_t count)>;

// Opens a capture stream on the device `name` (the audio server's name).
// Blocks while the stream starts; throws j8::Error. The stream captures
// until destroyed.
OpenedAudioCapture open_audio_capture(const std::string& name, CaptureCallback callback);

// The output device of the virtual microphone that this machine makes for
// voice (a null output whose recording end is the input "j8_mic"), made when
// it is missing. Throws j8::Error.
std::string ensure_virtual_microphone();

}  // namespace j8::platform

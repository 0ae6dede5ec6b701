#include "platform/audio_output.hpp"

#include "base/error/error.hpp"

namespace j8::platform {

// This build reaches no audio server, so no output device is ever found.
AudioOutputOpener system_audio_output() {
  return [](const std::optional<std::string>&, std::uint8_t, std::shared_ptr<PlaybackQueue>) -> OpenedAudioOutput {
    throw j8::Error("no audio output device");
  };
}

}  // namespace j8::platform

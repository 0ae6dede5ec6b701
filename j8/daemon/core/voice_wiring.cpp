#include "j8/daemon/core/voice_wiring.hpp"

#include "base/log/log.hpp"
#include "j8/daemon/core/state.hpp"
#include "j8/voice/speakers.hpp"
#include "platform/audio_output.hpp"

namespace j8::daemon::core {

void open_voice(const std::shared_ptr<state::DaemonState>& state) {
  state->speakers = std::make_shared<voice::Speakers>(platform::system_audio_output());
}

void start_voice(const std::shared_ptr<state::DaemonState>&) {
  log::info("j8::daemon", "{}: not available in this build", "voice service");
}

void stop_voice(state::DaemonState& state) {
  if (state.speakers) state.speakers->stop_all();
}

}  // namespace j8::daemon::core

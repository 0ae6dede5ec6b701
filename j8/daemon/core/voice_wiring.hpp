// Voice joined to the daemon: the speakers the voice sessions play to, and
// the voice service, which this build does not have yet.
#pragma once

#include <memory>

namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

// The speakers on the system's audio output, on `state`.
void open_voice(const std::shared_ptr<state::DaemonState>& state);
// Reports "voice service: not available in this build"; nothing runs.
void start_voice(const std::shared_ptr<state::DaemonState>& state);
// A speaker still open goes with the daemon.
void stop_voice(state::DaemonState& state);

}  // namespace j8::daemon::core

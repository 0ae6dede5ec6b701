// Whether the daemon may restart into an update just now: nothing that a
// person or an agent is using would be cut short. Each service is read only
// for the copy, so the answer can be stale at once; the update service asks
// twice, 5 s apart.
#pragma once

namespace j8::daemon::state {
struct DaemonState;
}

namespace j8::daemon::core {

// False at the first sign of use, in this order: an agent run, a command or
// terminal slot held, a request waiting for approval, a screen recording, a
// Z8 Ozez WebSocket relayed.
// A stream from this machine's streaming host needs its host service, which
// this operating system does not have, so no stream is ever running.
bool restart_is_quiet(const state::DaemonState& s);

}  // namespace j8::daemon::core

// The j8 daemon of this account on this machine: found by the listening
// socket of the daemon port (whatever started it: the user unit, a
// terminal), and stopped.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace j8::commands {

struct DaemonStop {
  enum class Outcome { none_running, stopped, not_ours, still_running };
  Outcome outcome = Outcome::none_running;
  pid_t pid = 0;
  std::string text;  // what was found, for a person
};

// The pid of the j8 daemon of this account that listens on `port`; 0 when none.
pid_t own_daemon_pid(std::uint16_t port);
// SIGTERM to that daemon, SIGKILL when it has not ended after `grace`.
// A listener of another program or account is left alone (not_ours).
DaemonStop stop_own_daemon(std::uint16_t port, std::chrono::seconds grace = std::chrono::seconds(10));

}  // namespace j8::commands

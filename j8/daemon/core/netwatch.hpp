// The two watches that restart the daemon when its network situation
// changes (the mode is decided once per process), the listener probe they
// share, and the restart itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/road/ip.hpp"

namespace j8::daemon::core {

struct WatchNothing {};
struct WatchProbeListener {};
struct WatchRestart {
  std::string reason;
};
using WatchAction = std::variant<WatchNothing, WatchProbeListener, WatchRestart>;

struct NetWatch {
  std::chrono::nanoseconds awake{0};
  Ipv4 expected;
  bool address_unknown = false;

  WatchAction tick(std::optional<Ipv4> current, std::chrono::nanoseconds elapsed);
};

// Keeps the program and the argument vector this daemon started with, for a
// restart: read later, they may be out of reach (no descriptors left).
void keep_start_command_line();
// The daemon was told to stop: from now on nothing restarts it.
void note_daemon_stopping();
bool daemon_stopping();

// Makes a fresh daemon take over: under systemd (INVOCATION_ID) or launchd
// the process exits with 75 and the manager starts it again; otherwise the
// process runs this program again in place (exec of the kept command line),
// keeping its pid, terminal and process group, so that a daemon started in
// a terminal stays in it. Returns, with the reason logged, when the daemon
// is stopping or the exec failed: the running daemon then keeps serving.
void restart_daemon_process(const std::string& reason);

// The environment variable that tells a restarted daemon the process it
// replaces (itself, after an exec in place), whose listener it waits for.
inline constexpr const char* kRestartedFromEnv = "J8_RESTARTED_FROM";
// The process this one replaces, while it is still alive (read once).
std::optional<int> replaced_process();

enum class ListenerHealth { alive, busy, dead };
// What the listener probe found: dead only when every attempt was refused or
// found no route (nothing listens there any more); attempts that time out, or
// that fail on our side (no descriptors), show a busy listener.
ListenerHealth probe_result(int connected, int refused, int attempts);

void start_boot_watcher(std::uint16_t port, bool restart_when_tailscale_up);
boost::asio::awaitable<void> run_boot_watcher(std::uint16_t port, bool restart_when_tailscale_up);
boost::asio::awaitable<void> run_network_watch(Ipv4 address);
// Three connection attempts of 3 s, 2 s apart.
boost::asio::awaitable<ListenerHealth> probe_listener(Ipv4 address, std::uint16_t port);
boost::asio::awaitable<void> clear_update_marker_later();

}  // namespace j8::daemon::core

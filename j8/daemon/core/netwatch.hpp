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

#include "j8/daemon/core/ip.hpp"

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

// Ends the process with 75: under systemd (INVOCATION_ID) or launchd only
// exits, otherwise starts this program again first.
[[noreturn]] void restart_daemon_process(const std::string& reason);

void start_boot_watcher(std::uint16_t port, bool restart_when_tailscale_up);
boost::asio::awaitable<void> run_boot_watcher(std::uint16_t port, bool restart_when_tailscale_up);
boost::asio::awaitable<void> run_network_watch(Ipv4 address);
// Three connection attempts of 3 s, 2 s apart; true when one connected.
boost::asio::awaitable<bool> probe_listener(Ipv4 address, std::uint16_t port);
boost::asio::awaitable<void> clear_update_marker_later();

}  // namespace j8::daemon::core

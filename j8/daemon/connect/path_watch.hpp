// Notices when this machine's network path is no longer the one it had: an
// interface or address came or went (rtnetlink's notices, and a look every
// few seconds besides), or the machine slept and woke (the system clock ran
// ahead). Two threads of its own, outside the runtime; `on_change` runs on
// one of them, at most once a second, and must only hand the work on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace j8::daemon::connect {

inline constexpr std::string_view kNetworkChanged = "the network changed";
inline constexpr std::string_view kWokeFromSleep = "the machine woke from sleep";

// The usable addresses as "name=address", sorted, joined with ",":
// loopback, unspecified, link-local and tailnet (100.64.0.0/10) addresses
// and virtual adapters left out. Pairs of interface name and address text.
std::string network_fingerprint_of(const std::vector<std::pair<std::string, std::string>>& addresses);
// This machine's, from getifaddrs; empty when they cannot be listed.
std::string network_fingerprint();

// Why the path is new, if it is: a clock that moved ahead by more than 35 s
// since the last look means a sleep; else a fingerprint that differs.
std::string_view path_change_reason(const std::string& before, const std::string& now,
                                    std::chrono::system_clock::duration since_last_look);

struct PathWatchOptions {
  std::function<void(std::string_view reason)> on_change;
  std::chrono::milliseconds look_every{5000};
  std::chrono::milliseconds settle{400};
};

// Runs until destroyed; the threads end within half a second after.
class PathWatch {
 public:
  static std::unique_ptr<PathWatch> start(PathWatchOptions options);
  ~PathWatch();
  PathWatch(const PathWatch&) = delete;
  PathWatch& operator=(const PathWatch&) = delete;

  struct Shared;

 private:
  PathWatch() = default;
  std::shared_ptr<Shared> shared_;
};

}  // namespace j8::daemon::connect

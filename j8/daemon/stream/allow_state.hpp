// The LAN addresses allowed to reach the streaming host, with the file that
// remembers whether one ever was and which scope the firewall rule last
// got, and the push of that list to the stream host service. One per
// daemon; every member locks itself.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/stream/bind_rules.hpp"

namespace j8::daemon::stream {

struct StreamServices;

inline constexpr std::string_view kAllowStateFile = "stream-allow-state.json";
inline constexpr std::int64_t kAllowMaxAge = 2'592'000;  // 30 days
inline constexpr std::size_t kAllowMaxPeers = 64;

class StreamAllowState {
 public:
  // Reads the file (a missing or unreadable one changes nothing) and
  // remembers its path.
  void load(const std::filesystem::path& file);
  // Drops entries older than 30 days; the rest in ascending order.
  std::vector<Ipv4> sources(std::int64_t now);
  bool must_close(std::int64_t now);
  void set_last_scope(const std::string& scope);
  std::string last_scope() const;
  bool ever() const { return ever_.load(); }
  // True when the allowed set changed (an entry added or aged out), so
  // that the caller pushes it to the service.
  bool note_lan_peer(Ipv4 address, std::int64_t now);
  bool forget_lan_peer(Ipv4 address);

 private:
  void save();

  mutable std::mutex allowed_mu_, scope_mu_, path_mu_;
  std::map<Ipv4, std::int64_t> allowed_;
  std::atomic<bool> ever_{false};
  std::string last_scope_;
  std::optional<std::filesystem::path> path_;
};

struct FirewallSyncOutcome {
  bool applied = false;
  std::optional<std::string> note;
};

// Whole seconds since 1970 at `t`; 0 before 1970. Signed: the allow
// state subtracts stored times from it.
std::int64_t unix_secs_at(std::chrono::system_clock::time_point t);
std::int64_t unix_now_secs();
// Sends the allowed sources to the service (firewall_allow) when the host
// is bound to a LAN address. Never fails.
boost::asio::awaitable<FirewallSyncOutcome> sync_stream_firewall(StreamServices& s);
// Once at start: the rule is closed to nobody when every allowed device is
// gone. Logs the outcome.
boost::asio::awaitable<void> close_stream_firewall_at_start(std::shared_ptr<StreamServices> s);
// After a change of the allowed set; logs a failure at debug level.
boost::asio::awaitable<void> stream_firewall_task(std::shared_ptr<StreamServices> s);

}  // namespace j8::daemon::stream

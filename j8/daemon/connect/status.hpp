// The daemon's one record of the connect layer: the last run's status, the
// running transports, the network change count. run_connect is its only
// writer of status and run; readers build the status JSON under its lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "base/async/sync.hpp"
#include "j8/daemon/connect/roster.hpp"
#include "j8/daemon/connect/settings.hpp"

namespace j8::daemon::connect {

class LanLinks;
class DialTransport;

struct ConnectStatus {
  enum class Kind { off, connecting, up, failed };
  Kind kind = Kind::off;
  std::string text;  // the reason (off) or the error (failed)
};

// A home socket's state as the status shows it.
struct SocketStatus {
  enum class Kind { connecting, up, failed, stopped };
  Kind kind = Kind::connecting;
  std::uint64_t generation = 0;
  std::uint64_t sessions = 0;
  std::string error;
};

struct SessionCounters {
  std::atomic<std::uint64_t> resumes{0}, retransmitted{0}, rto_fires{0}, bytes_tx{0}, bytes_rx{0};
};

// One run of the connect layer. `stop` ends every task the run started;
// it is called once, outside the record lock.
struct Running {
  ConnectMode mode = ConnectMode::direct;
  std::string settings_key;
  std::string account_id;
  std::string device_id;
  std::string relay_url;
  std::optional<std::string> local_endpoint;
  std::vector<std::string> listening;
  SocketStatus home;
  // Live values of the relay home socket, read by the status when set: its
  // state, and its counters added to `counters`.
  std::function<SocketStatus()> home_now;
  std::function<void(SessionCounters&)> counters_now;
  std::optional<SocketStatus> lan_home;
  // Live values of the LAN road, read by the status when set.
  std::function<std::vector<std::string>()> listening_now;
  std::function<std::optional<SocketStatus>()> lan_home_now;
  // The home-network addresses of the devices whose sessions this
  // computer admitted, ascending.
  std::function<std::vector<std::string>()> sources_now;
  std::shared_ptr<SessionCounters> counters = std::make_shared<SessionCounters>();
  std::function<std::size_t()> dial_clients = [] { return std::size_t(0); };
  // The home-network road while the LAN server runs; null otherwise.
  std::shared_ptr<LanLinks> lan_links;
  // The road the dial endpoint forwards on; the account API asks other
  // devices through it too.
  std::shared_ptr<DialTransport> transport;
  std::function<void()> stop;
};

class ConnectRecord {
 public:
  explicit ConnectRecord(std::filesystem::path data_dir);

  const std::filesystem::path& data_dir() const { return data_dir_; }
  const std::shared_ptr<AccountRoster>& roster() const { return roster_; }

  ConnectStatus status() const;
  void set_status(ConnectStatus s);
  std::shared_ptr<Running> running() const;
  // Swaps the run in (or out) and returns the one it replaced; with
  // `status`, sets that at the same moment, so that no reader sees the
  // new run beside the old status (a run gone, its reason not yet there).
  std::shared_ptr<Running> exchange_running(std::shared_ptr<Running> next,
                                            std::optional<ConnectStatus> status = std::nullopt);

  // Counts a change and its time, while a run is active; false otherwise.
  bool note_network_change();

  // The connect change signal: a wait ends at the next signal.
  void signal_change();
  std::shared_ptr<async::Event> change_event() const;

  std::atomic<bool> started{false};

  // What Z8 Idadar says of itself beside the run (role, shim, join window,
  // roster epoch); set once before the status is first read.
  std::function<boost::json::object()> direct_status;

  friend boost::json::object connect_status_json(const ConnectRecord& r);

 private:
  std::filesystem::path data_dir_;
  std::shared_ptr<AccountRoster> roster_;
  mutable std::mutex mu_;
  ConnectStatus status_{ConnectStatus::Kind::off, "not started"};
  std::shared_ptr<Running> running_;
  std::atomic<std::uint64_t> network_changes_{0};
  mutable std::mutex last_mu_;
  std::optional<std::chrono::system_clock::time_point> last_change_;
  mutable std::mutex signal_mu_;
  std::shared_ptr<async::Event> change_ = std::make_shared<async::Event>();
};

// The connect status of GET /v1/connect and GET /v1/connect/status.
boost::json::object connect_status_json(const ConnectRecord& r);

// "ip:port", an IPv6 address in brackets.
std::string socket_address_text(const std::string& ip, std::uint16_t port);

}  // namespace j8::daemon::connect

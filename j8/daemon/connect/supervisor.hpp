// The connect supervisor and its reconcile pass. The daemon makes one
// ConnectService at start and starts the supervisor once; each pass reads
// the settings, keeps the account shim listening in Z8 Idadar, opens the
// home store once on the owner's computer, and starts, restarts or stops the
// connect layer. Passes may overlap (the account API runs its own); every
// shared member guards itself and no lock is held across a wait.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/connect/dial_endpoint.hpp"
#include "j8/daemon/connect/invite.hpp"
#include "base/async/runtime.hpp"
#include "j8/daemon/connect/held.hpp"
#include "j8/daemon/connect/shim.hpp"
#include "j8/daemon/connect/status.hpp"
#include "j8/daemon/http/router.hpp"

namespace j8::home::direct {
class DirectHome;
}
namespace j8::z8uze {
class Client;
}

namespace j8::daemon::connect {

class LinkRestarts;

// What the daemon gives the connect layer.
struct ConnectHost {
  std::filesystem::path data_dir;
  std::function<bool()> kill_switch_engaged = [] { return false; };
  DialGate gate;
  // Blocking account steps of the readiness check: try to pin the account's
  // root while this device waits for approval, and once the account is ready
  // register the device that approved this one. Absent: nothing is asked.
  RefreshApproval refresh_approval;
  std::function<void()> account_ready;
  // A home-network peer's IPv4 address (host order) seen or gone, and a
  // device the home store revoked; absent: nobody is told.
  std::function<void(std::uint32_t address, bool present)> lan_peer;
  std::function<void(const std::string& device_id)> device_revoked;
  // The daemon's own HTTP server and its router, into which the streams of
  // other devices are served; set by the start-up before the supervisor.
  std::shared_ptr<http::Server> stream_server;
  std::shared_ptr<const http::Router> app;
};

class ConnectService : public std::enable_shared_from_this<ConnectService> {
 public:
  explicit ConnectService(ConnectHost host);
  ~ConnectService();

  const std::shared_ptr<ConnectRecord>& record() const { return record_; }
  const ConnectHost& host() const { return host_; }
  // The daemon's application, once built; before the supervisor starts.
  // Both null at shutdown: the running layer, which holds them, ends too.
  void set_app(std::shared_ptr<const http::Router> app, std::shared_ptr<http::Server> stream_server);

  // One reconcile pass; every outcome lands in the status and the log.
  boost::asio::awaitable<void> run_connect();

  // Makes this computer the Z8 Idadar home; a home already installed stays.
  void install_home(std::shared_ptr<home::direct::DirectHome> home);
  std::shared_ptr<home::direct::DirectHome> home() const;
  // The account shim's port while it listens.
  std::optional<std::uint16_t> shim_port() const;
  // The owner's direct invites (used while this computer is the home).
  const std::shared_ptr<DirectInvites>& invites() const { return invites_; }
  // The held roster and its roster-changed notice, made on first use.
  std::shared_ptr<HeldRoster> held();
  // Z8 Idadar's own members of the status's `direct` object.
  boost::json::object direct_status();

 private:
  struct Layer;
  boost::asio::awaitable<void> direct_half(const ConnectConfig& config);
  boost::asio::awaitable<std::shared_ptr<Running>> start_layer(const ConnectSettings& settings);
  boost::asio::awaitable<void> start_lan(std::shared_ptr<Layer> layer, Running& run, z8uze::Client& client,
                                         const ConnectConfig& config);
  void stop_running(const std::shared_ptr<Running>& run);
  std::shared_ptr<LinkRestarts> link_restarts(const std::shared_ptr<Layer>& layer);
  std::optional<http::Handler> home_handler() const;
  // The member's side of the account shim, made on first use.
  std::shared_ptr<MemberShim> member_shim();

  ConnectHost host_;
  std::shared_ptr<ConnectRecord> record_;
  mutable std::mutex mu_;
  std::unique_ptr<AccountShim> shim_;
  std::shared_ptr<home::direct::DirectHome> home_;
  std::shared_ptr<HeldRoster> held_;
  std::optional<async::TaskHandle> home_watch_;
  std::optional<http::Handler> home_handler_;
  std::optional<std::string> last_direct_error_;
  std::atomic<bool> home_looked_for_{false};
  std::shared_ptr<DirectInvites> invites_;
  std::shared_ptr<MemberShim> member_shim_;
};

// Starts the supervisor task once; a second call does nothing.
void start_connect_supervisor(std::shared_ptr<ConnectService> service);

}  // namespace j8::daemon::connect

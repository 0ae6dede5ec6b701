// The home-network road into this computer: the LAN direct server on this
// computer's private interfaces, the LAN home socket that admits sessions of
// the account's devices, the peer registry, and the direct stream loop that
// serves every admitted stream as HTTP/1.1 into the direct router (the home
// service on the owner's computer, the daemon's own router for every other
// path), each request marked with the calling device.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/async/runtime.hpp"
#include "base/crypto/bytes.hpp"
#include "j8/daemon/connect/roster.hpp"
#include "j8/daemon/connect/status.hpp"
#include "j8/daemon/http/router.hpp"
#include "base/http/server.hpp"
#include "remote/shared/j8-connect/lan_listener.hpp"

namespace j8::home::direct {
class DirectHome;
}
namespace j8::connect {
class HomeSocket;
}
namespace j8::daemon::audit {
class AuditLog;
}

namespace j8::daemon::connect {

// This computer's LAN addresses (list_lan_ipv4, `interfaces` as the
// configured names) as listener candidates at `port`, less those a listener
// cannot serve: a prefix outside the private block or above /30.
std::vector<j8::connect::LanCandidate> lan_direct_candidates(std::uint16_t port,
                                                             const std::vector<std::string>& interfaces);

// Which devices have direct streams open to this computer, from where; a
// device forgotten once (removed or revoked) is refused for the registry's
// life.
class DirectPeerRegistry : public std::enable_shared_from_this<DirectPeerRegistry> {
 public:
  class Registration {
   public:
    Registration(std::shared_ptr<DirectPeerRegistry> r, std::string device, std::uint64_t link)
        : registry_(std::move(r)), device_(std::move(device)), link_(link) {}
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    std::shared_ptr<DirectPeerRegistry> registry_;
    std::string device_;
    std::uint64_t link_;
  };

  std::unique_ptr<Registration> admit(const std::string& device_id, std::uint64_t link,
                                      const std::optional<boost::asio::ip::address>& peer);
  void forget_device(const std::string& device_id);
  void clear();
  void prune();
  std::vector<boost::asio::ip::address_v4> addresses() const;
  // Told (outside the lock) of each IPv4 address a device is admitted from,
  // and of each address that goes when a device is forgotten.
  void set_observer(std::function<void(std::uint32_t address, bool present)> observer);

 private:
  struct Entry {
    boost::asio::ip::address_v4 address;
    std::chrono::system_clock::time_point last_active;
    std::uint64_t streams = 0;
  };
  void release(const std::string& device_id, std::uint64_t link);
  void prune_locked(std::chrono::system_clock::time_point now);
  mutable std::mutex mu_;
  std::map<std::pair<std::string, std::uint64_t>, Entry> entries_;
  std::set<std::string> refused_;
  static constexpr std::chrono::seconds kMaxIdle{600};
  std::function<void(std::uint32_t, bool)> observer_;
};

// What the home service needs of this computer.
struct DirectHomeContext {
  std::function<bool()> kill_switch_engaged;
  std::shared_ptr<AccountRoster> roster;
  // The home, while this computer is the owner's.
  std::function<std::shared_ptr<home::direct::DirectHome>()> home;
  std::shared_ptr<audit::AuditLog> audit;
};

// The home service: a request under /v1/direct/home/ from `device_id`
// (whose key the stream's session proved), served by the home store when
// this computer is the owner's; members may ask only their few routes.
boost::asio::awaitable<http::Response> serve_direct_home(const DirectHomeContext& ctx, const std::string& device_id,
                                                         http::Request& request);

struct LanRoadOptions {
  std::string account_id;
  std::string device_id;
  crypto::Key32 private_key{};
  crypto::Key32 public_key{};
  std::uint16_t port = 0;
  std::vector<std::string> interfaces;
  std::shared_ptr<AccountRoster> roster;
  // The daemon's own router, for every path that is not the home's.
  std::shared_ptr<const http::Router> app;
  DirectHomeContext home;
};

class LanRoad {
 public:
  // Starts the server, its listeners (an interface that cannot be used is
  // logged and left out), the home socket and the stream loop.
  static boost::asio::awaitable<std::shared_ptr<LanRoad>> start(LanRoadOptions options);
  ~LanRoad();

  // Listens again on the interfaces there are now (the network changed).
  boost::asio::awaitable<void> relisten();
  // "ip:port" of every listener.
  std::vector<std::string> listening() const;
  SocketStatus home_status() const;
  const std::shared_ptr<DirectPeerRegistry>& registry() const { return registry_; }
  // Ends the sessions of a device that left the account.
  void drop_device(const std::string& device_id);
  // Ends the listeners, the sessions and the streams being served.
  void stop();

 private:
  LanRoad() = default;
  LanRoadOptions options_;
  std::shared_ptr<j8::connect::DirectServerHandle> server_;
  std::shared_ptr<j8::connect::HomeSocket> home_;
  std::shared_ptr<http::Server> streams_;
  std::shared_ptr<DirectPeerRegistry> registry_ = std::make_shared<DirectPeerRegistry>();
  std::optional<async::TaskHandle> loop_;
  std::shared_ptr<bool> stopped_ = std::make_shared<bool>(false);
};

}  // namespace j8::daemon::connect

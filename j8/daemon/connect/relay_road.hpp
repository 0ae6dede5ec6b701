// The relay road of one connect run, machine side: this device's home socket
// at the relay, every stream a device of the account opens on it served into
// the daemon's own HTTP server as that device, and the socket's live state
// for the status. Destroying the road closes the home socket and the streams
// it handed over.
#pragma once

#include <memory>
#include <string>

#include "base/crypto/bytes.hpp"
#include "j8/daemon/connect/roster.hpp"
#include "j8/daemon/connect/status.hpp"
#include "remote/shared/j8-connect/backoff.hpp"
#include "remote/shared/j8-connect/roster_lookup.hpp"
#include "j8/daemon/http/names.hpp"

namespace j8::z8uze {
class Client;
}
namespace j8::connect {
class HomeSocket;
}
namespace j8::http {
class Server;
}

namespace j8::daemon::connect {

// The relay dial's proof of who dials: the account client's signed headers
// and access token (refreshed when due), asked on the blocking pool.
std::shared_ptr<j8::connect::DialAuthorizer> account_dial_authorizer(std::shared_ptr<z8uze::Client> client);

struct RelayRoadParams {
  std::string relay_url;  // ws:// or wss://
  std::string account_id;
  std::string device_id;  // this device's
  crypto::Key32 private_key{};
  std::shared_ptr<AccountRoster> roster;
  std::shared_ptr<j8::connect::DialAuthorizer> authorizer;
  std::shared_ptr<http::Server> server;  // where the streams are served
};

class RelayRoad {
 public:
  // Starts the home socket and the stream loop on the runtime.
  static std::unique_ptr<RelayRoad> start(RelayRoadParams params);
  ~RelayRoad();
  RelayRoad(const RelayRoad&) = delete;
  RelayRoad& operator=(const RelayRoad&) = delete;

  // The home socket's state now.
  SocketStatus status() const;
  // Adds the home socket's session counters to `into`.
  void add_counters(SessionCounters& into) const;
  // The device list changed: sessions of devices no longer in it end (4403).
  void recheck();
  // The network changed: dial the relay again, make-before-break.
  void redial();
  // This device left its account: every session ends, no new one starts.
  // Safe from any thread while the road lives; the handle may outlive it.
  std::weak_ptr<j8::connect::HomeSocket> home_socket() const { return home_; }

 private:
  RelayRoad() = default;
  std::shared_ptr<j8::connect::HomeSocket> home_;
};

}  // namespace j8::daemon::connect

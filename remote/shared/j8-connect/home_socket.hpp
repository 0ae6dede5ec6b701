// The machine side: one home socket per relay keeps the relay link (dials
// with back-off, make-before-break on a new relay socket), keeps the table of
// channels the relay opens for devices, admits sessions on them (handshake
// answers, resumption, records, limits, the roster check) and hands every
// stream a device opens to the daemon as an InboundStream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "base/async/sync.hpp"
#include "remote/shared/j8-connect/backoff.hpp"
#include "remote/shared/j8-connect/mux.hpp"
#include "remote/shared/j8-connect/relay_transport.hpp"
#include "remote/shared/j8-connect/roster_lookup.hpp"
#include "remote/shared/j8-connect/session_driver.hpp"
#include "remote/shared/j8-connect/watch.hpp"

namespace j8::connect {

struct HomeConfig {
  std::string relay;  // base URL, no trailing '/'
  std::string account_id;
  std::string device_id;  // this machine's
  Key32 private_key{};    // its static X25519 key
  // Dial address, dial time-out (10 s), heartbeat (15 s), silence limit
  // (35 s), proxy provider and use-proxy switch of every relay dial.
  RelayDialOptions dial;
  std::chrono::milliseconds resume_window{120'000};
  std::chrono::milliseconds backoff_base{500};
  std::chrono::milliseconds backoff_cap{30'000};
  std::chrono::milliseconds backoff_reset{30'000};
  std::shared_ptr<const RosterLookup> roster;
  std::shared_ptr<DialAuthorizer> authorizer;
  unsigned session_limit = 64;
  unsigned device_session_limit = 8;
  unsigned queue_depth = 64;
  std::shared_ptr<RelayConnector> connector;
  bool start_jitter = true;

  // The back-off of the dials, from backoff_base, backoff_cap and backoff_reset.
  Backoff backoff() const;

  // The cloud relay's home socket.
  static HomeConfig make(std::string relay, std::string account_id, std::string device_id, Key32 private_key,
                         std::shared_ptr<const RosterLookup> roster, std::shared_ptr<DialAuthorizer> authorizer);
  // The home network's: `connector` is the direct relay of the LAN server.
  static HomeConfig direct(std::string account_id, std::string device_id, Key32 private_key,
                           std::shared_ptr<const RosterLookup> roster, std::shared_ptr<RelayConnector> connector);
};

struct HomeStatus {
  enum class Kind : std::uint8_t { Connecting, Up, Failed, Stopped };
  Kind kind = Kind::Connecting;
  std::uint32_t attempt = 0;     // Connecting
  std::uint64_t generation = 0;  // Up
  std::uint64_t sessions = 0;    // Up
  std::string text;              // Failed
  bool operator==(const HomeStatus&) const = default;
  std::string describe() const;
};

struct HomeCommand {
  enum class Kind : std::uint8_t { Redial, Recheck, DropDevice, SetAccepting, Stop };
  Kind kind = Kind::Redial;
  std::string device;     // DropDevice
  bool accepting = true;  // SetAccepting
};

struct InboundStream {
  std::string device_id;
  SessionId session_id{};
  MuxStream stream;
  std::optional<boost::asio::ip::address> peer;  // none on the cloud relay
};

// Close codes given to sessions.
inline constexpr std::uint64_t kCloseNotApproved = 4403;
inline constexpr std::uint64_t kCloseEvicted = 4429;

class HomeSocket {
 public:
  static std::shared_ptr<HomeSocket> spawn(boost::asio::any_io_executor ex, HomeConfig config);
  ~HomeSocket();
  HomeSocket(const HomeSocket&) = delete;
  HomeSocket& operator=(const HomeSocket&) = delete;

  // The next stream a device opened; nothing once the home socket ended.
  boost::asio::awaitable<std::optional<InboundStream>> accept();
  // Sends Stop and waits at most 2 s for the home task to end.
  boost::asio::awaitable<void> stop();

  void redial();
  void recheck();
  void drop_device(std::string device_id);
  void set_accepting(bool accepting);
  void send(HomeCommand c);

  Watch<HomeStatus>& status() { return *status_; }
  std::shared_ptr<SessionCounters> counters() const { return counters_; }
  // Sessions now (for status pages and tests).
  std::size_t session_count() const;

  struct Shared;

 private:
  HomeSocket() = default;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Watch<HomeStatus>> status_;
  std::shared_ptr<SessionCounters> counters_;
  std::shared_ptr<j8::async::Channel<InboundStream>> streams_;
};

}  // namespace j8::connect

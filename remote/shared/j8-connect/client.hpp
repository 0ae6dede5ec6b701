// The device side: one ConnectClient per machine keeps one end-to-end
// encrypted session to it alive (dials the relay or, in direct mode, its
// relay connector; handshakes as initiator; hands new sockets to the live
// session so that it resumes on them; redials with back-off) and opens
// multiplexed streams to the machine's daemon.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "remote/shared/j8-connect/backoff.hpp"
#include "remote/shared/j8-connect/mux.hpp"
#include "remote/shared/j8-connect/relay_transport.hpp"
#include "remote/shared/j8-connect/roster_lookup.hpp"
#include "remote/shared/j8-connect/session_driver.hpp"
#include "remote/shared/j8-connect/watch.hpp"

namespace j8::connect {

struct ClientConfig {
  std::string relay;  // base URL, no trailing '/'; "direct://" in direct mode
  std::string account_id;
  std::string machine_id;
  std::string device_id;  // this device's
  Key32 private_key{};
  // Dial address, dial time-out (10 s), heartbeat (15 s), silence limit
  // (35 s), proxy provider and use-proxy switch of every relay dial.
  RelayDialOptions dial;
  std::chrono::milliseconds step_timeout{10'000};
  std::chrono::milliseconds backoff_base{500};
  std::chrono::milliseconds backoff_cap{60'000};
  std::chrono::milliseconds backoff_reset{30'000};
  std::shared_ptr<const RosterLookup> roster;
  std::shared_ptr<DialAuthorizer> authorizer;
  std::shared_ptr<RelayConnector> connector;

  // The back-off of the dials, from backoff_base, backoff_cap and backoff_reset.
  Backoff backoff() const;

  static ClientConfig make(std::string relay, std::string account_id, std::string machine_id, std::string device_id,
                           Key32 private_key, std::shared_ptr<const RosterLookup> roster,
                           std::shared_ptr<DialAuthorizer> authorizer);
  // `dialer` reaches the machine on the home network.
  static ClientConfig direct(std::string account_id, std::string machine_id, std::string device_id,
                             Key32 private_key, std::shared_ptr<const RosterLookup> roster,
                             std::shared_ptr<RelayConnector> dialer);
};

struct ClientStatus {
  enum class Kind : std::uint8_t { Idle, Handshaking, Connected, Resuming, Throttled, VersionMismatch, Failed, Stopped };
  Kind kind = Kind::Idle;
  std::uint32_t attempt = 0;  // Idle, Resuming
  std::uint64_t route = 0;    // Connected
  std::uint64_t session = 0;  // Connected
  std::string text;           // Throttled, VersionMismatch, Failed
  bool operator==(const ClientStatus&) const = default;
  std::string describe() const;
};

// The session watch's value: the live session's stream opener, or none.
struct SessionSlot {
  MuxHandle mux;
  std::uint64_t number = 0;  // 0: no session
  bool operator==(const SessionSlot& o) const { return number == o.number; }
};

class ConnectClient {
 public:
  static std::shared_ptr<ConnectClient> spawn(boost::asio::any_io_executor ex, ClientConfig config);
  ~ConnectClient();
  ConnectClient(const ConnectClient&) = delete;
  ConnectClient& operator=(const ConnectClient&) = delete;

  // One stream to the machine's daemon; waits for a session when there is
  // none. Throws ConnectError TimedOut at the deadline, Closed once the
  // client ended.
  boost::asio::awaitable<MuxStream> open_stream(std::chrono::milliseconds timeout);
  void nudge();
  // Sends Stop and waits at most 2 s for the client task.
  boost::asio::awaitable<void> shutdown();

  Watch<ClientStatus>& status() { return *status_; }
  std::shared_ptr<SessionCounters> counters() const { return counters_; }

  struct Shared;

 private:
  ConnectClient() = default;
  std::shared_ptr<Shared> shared_;
  std::shared_ptr<Watch<ClientStatus>> status_;
  std::shared_ptr<Watch<SessionSlot>> session_;
  std::shared_ptr<SessionCounters> counters_;
};

}  // namespace j8::connect

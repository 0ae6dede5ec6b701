// The two TCP ends of LAN direct connections: on the machine, one listening
// socket per private-network interface with its accept loop (network check,
// admission, one connection task each); on a device, the LanDialer, the
// relay connector that dials the machine's known LAN addresses at once and
// makes a LAN byte-stream link of the first that answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/async/runtime.hpp"
#include "remote/shared/j8-connect/backoff.hpp"
#include "remote/shared/j8-connect/lan_direct.hpp"

namespace j8::connect {

struct LanCandidate {
  std::string name;
  boost::asio::ip::address_v4 address;
  std::uint16_t port = 0;
  std::uint8_t prefix = 0;
  bool operator==(const LanCandidate&) const = default;
};

struct ListenResult {
  LanCandidate candidate;
  std::variant<boost::asio::ip::tcp::endpoint, std::string> result;  // bound address or error text
};

// Whether the address lies in 10.0.0.0/8, 172.16.0.0/12 or 192.168.0.0/16;
// the block's prefix length when it does.
std::optional<std::uint8_t> private_block_prefix(const boost::asio::ip::address_v4& address);
// Nothing when the candidate may be used, else the error text.
std::optional<std::string> check_lan_interface(const LanCandidate& candidate);

// Whether the accept loop lets a peer in: IPv4 only, and on the listener's
// own subnet (prefix 0: any IPv4 peer; above 32: none).
bool lan_peer_allowed(const boost::asio::ip::address& peer, const boost::asio::ip::address_v4& network,
                      std::uint8_t prefix);

// Runs until aborted: accepts, screens peers, admits, starts one
// serve_lan_connection task per admitted connection.
boost::asio::awaitable<void> run_lan_accept_loop(boost::asio::ip::tcp::acceptor acceptor,
                                                 std::shared_ptr<DirectServer> server,
                                                 boost::asio::ip::address_v4 network, std::uint8_t prefix);

// What the connect state keeps of the LAN direct server. Stopping it (or
// dropping the last reference) aborts the accept loops and shuts the server
// down.
class DirectServerHandle {
 public:
  struct Token {};
  DirectServerHandle(Token, std::shared_ptr<DirectServer> server) : server_(std::move(server)) {}
  ~DirectServerHandle();
  static std::shared_ptr<DirectServerHandle> create(const Key32& machine_static_public, DirectServerConfig config);

  const std::shared_ptr<DirectServer>& server() const { return server_; }
  std::vector<boost::asio::ip::tcp::endpoint> listening_addresses() const;
  void stop();

  // One run of the listener set over the current candidates: keeps the
  // unchanged listeners, replaces changed ones, binds new ones, closes the
  // rest. Logs every result.
  boost::asio::awaitable<std::vector<ListenResult>> listen_on(std::vector<LanCandidate> candidates);

 private:
  struct Listener {
    LanCandidate candidate;
    boost::asio::ip::tcp::endpoint local;
    j8::async::TaskHandle task;
  };
  std::shared_ptr<DirectServer> server_;
  mutable std::mutex m_;
  std::vector<Listener> listeners_;
};

struct LanAddress {
  boost::asio::ip::address_v4 address;
  std::uint16_t port = 0;
};

class LanDialer : public RelayConnector {
 public:
  std::string machine;
  std::chrono::milliseconds connect_timeout{3'000};
  std::chrono::milliseconds stagger{250};
  std::chrono::milliseconds heartbeat{15'000};
  std::chrono::milliseconds silence_limit{35'000};
  std::function<std::optional<Key32>(const std::string&)> key_lookup;
  std::function<std::vector<LanAddress>()> addresses;
  std::function<void(const LanAddress&)> on_connected;

  boost::asio::awaitable<FrameLink> connect(DialTarget target) override;
  bool is_direct() const override { return true; }
};

// The dialer's address filter: private IPv4 addresses, in order, without a
// repeat of the one kept just before.
std::vector<LanAddress> lan_dial_addresses(const std::vector<LanAddress>& addresses);

}  // namespace j8::connect

// The loopback dial endpoint: 127.0.0.1 at `local_port`, the door through
// which programs of this account reach the account's other devices. Its
// gate refuses browser-made requests, foreign Host headers and connections
// of other accounts, each with one audit record; it then serves three local
// routes and forwards /v1/connect/dial/<device>/<path>.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "j8/daemon/connect/dial_forward.hpp"
#include "j8/daemon/connect/discovery.hpp"
#include "j8/daemon/connect/status.hpp"
#include "base/http/message.hpp"
#include "base/http/server.hpp"

namespace j8 {
class ApiError;
}
namespace j8::daemon::audit {
class AuditLog;
}

namespace j8::daemon::connect {

// Whether the process at the other end of a loopback connection runs as
// this account: nothing when it does, else the refusal sentence's detail.
struct PeerVerdict {
  enum class Kind { same, other, unknown };
  Kind kind = Kind::same;
  std::string detail;
};

// What the gate asks of the daemon; every member but client_gone must be
// set.
struct DialGate {
  std::function<std::optional<std::string>(const http::Headers&)> browser_refusal;
  std::function<boost::asio::awaitable<PeerVerdict>(const http::PeerAddress&)> peer_account;
  std::shared_ptr<audit::AuditLog> audit;
  // Completes once the program at the other end of the loopback connection
  // has gone away (never when that cannot be told); cancellable. A dial
  // whose caller left is cancelled, and its stream to the device with it.
  std::function<boost::asio::awaitable<void>(http::PeerAddress)> client_gone;
};

struct DialContext {
  DialGate gate;
  std::shared_ptr<ConnectRecord> record;
  std::shared_ptr<DialTransport> transport;
  // Where LAN discovery last saw a device.
  std::function<std::optional<FoundRecord>(const std::string& device_id)> lan_presence;
  // Tells the links the network changed; true when folded into a recent one.
  std::function<bool()> network_changed = [] { return false; };
};

// Answers one request of the endpoint; never throws.
boost::asio::awaitable<http::Response> serve_dial_request(const DialContext& ctx, http::Request& request);

// Writes the refusal's audit record, then answers with the error.
boost::asio::awaitable<http::Response> record_dial_refusal(const ApiError& error, std::string_view decision,
                                                           std::string_view detail, const http::Request& request,
                                                           std::chrono::steady_clock::time_point start,
                                                           const std::string& peer_ip, audit::AuditLog* audit);

// The audit endpoint text of a refused request's path.
std::string refusal_endpoint(std::string_view path);

// The gate's three checks (browser, Host at the listener's own port, the
// account behind the connection). A refusal is audited and answered; nothing
// when the request may pass.
boost::asio::awaitable<std::optional<http::Response>> loopback_gate(const DialGate& gate, http::Request& request,
                                                                    std::chrono::steady_clock::time_point start);

// An HTTP listener on 127.0.0.1; destroying it stops the listener and its
// connections.
class LoopbackServer {
 public:
  virtual ~LoopbackServer() = default;
  virtual std::uint16_t port() const = 0;
  virtual bool ended() const = 0;
};
using DialEndpoint = LoopbackServer;

// Binds 127.0.0.1:<port> and serves `handler`, its connections on `ex`
// (default: the runtime's workers); the failure text "cannot listen on
// 127.0.0.1:<port>: <error>".
std::variant<std::unique_ptr<LoopbackServer>, std::string> start_loopback_server(
    http::Handler handler, std::uint16_t port, std::optional<boost::asio::any_io_executor> ex = std::nullopt);

// Upgraded connections (tunnels) through the endpoint have a pool of their
// own: beyond kDialTunnelLimit at once an upgrade is answered 503, and a
// tunnel in which no byte moved either way for the idle limit is closed.
inline constexpr std::size_t kDialTunnelLimit = 64;
inline constexpr std::chrono::seconds kDialTunnelIdle{600};
// kDialTunnelIdle, or J8_DIAL_TUNNEL_IDLE_S when that is shorter.
std::chrono::seconds dial_tunnel_idle_limit();

// Its connections run on the sessions' own context, where the streams they
// read and write move their bytes: an answer's pieces reach the caller's
// socket without a hand-over to another thread pool.
std::variant<std::unique_ptr<DialEndpoint>, std::string> start_dial_endpoint(std::shared_ptr<DialContext> ctx,
                                                                             std::uint16_t port);

}  // namespace j8::daemon::connect

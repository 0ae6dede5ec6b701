// The app's link to daemons: the target texts ("local", "connect:<id>", a
// tailnet address), the path check, the proxied request and its answer, and
// one way to send a request to a target through j8/client (plain TCP, no
// proxy). Every request for 127.0.0.1 passes this process's loopback gate,
// which relays only to a listener of this account; its refusal reads
// "j8d_down: <the gate's reason>". Failures are CommandError texts
// "<kind>: <message>". Thread-safe; the process-wide checks each have a lock
// that is never held across a wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "app/bridge/answers.hpp"
#include "app/core/command.hpp"

namespace j8::client {
struct RawRequest;
struct RawAnswer;
}  // namespace j8::client

namespace j8::app::bridge {

// The daemon's port is fixed in the app: no setting or environment variable
// moves it.
inline constexpr std::uint16_t kDaemonPort = 7313;
// The loopback dial endpoint of this computer's daemon: connect.json's
// local_port, else kDialPort, as the daemon itself reads it.
inline constexpr std::uint16_t kDialPort = 7314;
std::uint16_t dial_port();
inline constexpr std::uint64_t kDefaultTimeoutS = 20;
inline constexpr std::string_view kUserAgent = "J8-Remote/0.1.0";

// ---- targets ----

struct LocalTarget {};
struct ConnectTarget {
  std::string device_id;
};
struct TailnetTarget {
  std::string address;  // canonical text, without brackets
  bool v6 = false;
};
using Target = std::variant<LocalTarget, ConnectTarget, TailnetTarget>;

// More than 7 bytes that begin with "connect:".
bool is_connect_target(std::string_view target);

// 100.64.0.0/10 or fd7a:115c:a1e0::/48, written without brackets, port or
// zone; else "bad_request: '<t>' is not an IP address" or
// "bad_request: <t> is not a tailnet address".
TailnetTarget parse_tailnet_ip(std::string_view text);
Target parse_target(std::string_view text);

// Throws "bad_request: invalid daemon path '<path>'".
void validate_daemon_path(std::string_view path);
// "http://127.0.0.1:7313", "http://127.0.0.1:7314/v1/connect/dial/<id>",
// "http://<tailnet v4>:7313" or "http://[<tailnet v6>]:7313"; "local" takes
// the local daemon host when one is stored.
std::string daemon_base_url(std::string_view target);
// "http://<local daemon host or 127.0.0.1>:<port>".
std::string local_base_url(std::uint16_t port);

// ---- the proxied request ----

struct DaemonReq {
  std::string ip;
  std::string method;
  std::string path;
  std::optional<boost::json::value> body;  // null reads as none
  std::optional<std::string> raw;
  std::optional<std::uint64_t> timeout_s;
  bool binary = false;
};
// "missing field `ip`", "duplicate field `ip`" (as bad_request); unknown
// members are ignored.
DaemonReq read_daemon_req(const boost::json::value& v);

struct DaemonReply {
  unsigned status = 0;
  boost::json::object headers;  // lower-case name -> text
  std::optional<boost::json::value> json;
  std::optional<std::string> text;
  std::optional<std::string> b64;
  std::int64_t ms = 0;
};
boost::json::value to_json(const DaemonReply& reply);

// The link's HTTP client: kept-alive connections for requests that may be
// sent again (GET, HEAD), shared by the calls of one app. Its connections
// belong to the runtime they were made on: close them before it ends.
class LinkClient;
std::shared_ptr<LinkClient> make_link_client();
void close_idle_connections(LinkClient& client);

// Any HTTP status is a reply; only a failure to ask or to read is thrown.
// Without a client every request has a connection of its own.
boost::asio::awaitable<DaemonReply> daemon_request(DaemonReq req);
boost::asio::awaitable<DaemonReply> daemon_request(LinkClient* client, DaemonReq req);

// ---- the one way out ----

// Sends `request` to the daemon of `target`: `request.target` is the daemon
// path (checked), ip, port and Host are filled in here, a "connect:" target
// first needs ensure_daemon_reachable. The caller sets method, headers,
// body, limits and streaming as j8/client's raw exchange takes them. Throws
// CommandError: the path or target refusal, the reachability text, a gate
// refusal, or the send error ("timeout: j8d did not answer in time",
// "unreachable: could not connect to j8d (is J8 running on that
// machine?)", "unreachable: <error>: <causes>").
boost::asio::awaitable<client::RawAnswer> link_exchange(std::string target, client::RawRequest request);
boost::asio::awaitable<client::RawAnswer> link_exchange(LinkClient* client, std::string target,
                                                        client::RawRequest request);

// Where a URL of the link goes: the address to connect to (this process's
// loopback gate for a 127.0.0.1 URL), the request target and the Host header
// naming the daemon. Throws "unreachable: ..." for a URL it cannot read.
struct Route {
  std::string ip;
  std::uint16_t port = 0;
  std::string target;
  std::string host;
  std::optional<std::uint16_t> gated;  // a daemon port, reached through platform::connect_checked
};
Route route_of(std::string_view url);
// The gate's refusal of the listener behind `route`, as "j8d_down: <why>".
std::optional<CommandError> gate_refusal(const Route& route);
// Whether the gate found nothing listening behind `route`.
bool gate_found_nothing(const Route& route);

// ---- this computer's daemon ----

struct JsonAnswer {
  unsigned status = 0;
  boost::json::value json;  // null when the body is not JSON
};
// One request on the link client; "timeout: j8d did not answer in time" or
// "unreachable: could not reach J8 on this computer (<error>)".
boost::asio::awaitable<JsonAnswer> local_json_request(std::string method, std::string url,
                                                      std::chrono::milliseconds limit,
                                                      std::optional<boost::json::value> body);
// Looks at 127.0.0.1:7313 (300 ms); when nothing answers and no host is
// stored, stores this machine's tailnet address from Tailscale.
boost::asio::awaitable<void> probe_daemon_port(std::uint16_t port);

// kind "j8d_down", "connect_off" or "not_ours" and the message.
struct ConnectProblem {
  std::string kind;
  std::string message;
};
boost::asio::awaitable<std::optional<ConnectProblem>> app_connect_status();
// Trusts a good check for 15 s; "unreachable: <message>" or the j8d_down
// message as it is.
boost::asio::awaitable<void> ensure_daemon_reachable();
// Through the dial endpoint; statuses of 400 and up are thrown
// ("unreachable: ..." for 503, else "<error>: <message>").
boost::asio::awaitable<JsonAnswer> daemon_dial_request(std::string device_id, std::string method, std::string path,
                                                       std::optional<boost::json::value> body,
                                                       std::chrono::milliseconds limit);

// The dial endpoint's answer as daemon_dial_request gives it: a status of
// 400 or more is thrown as above.
JsonAnswer checked_dial_answer(JsonAnswer a);
// Forgets the local daemon host and the last good check (a fresh process).
void forget_link_state();

}  // namespace j8::app::bridge

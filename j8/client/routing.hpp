// Route choice to a named device: a tailnet node of the person's own
// tailnet, this machine's account identity, or one of the account's other
// devices behind this machine's dial endpoint. Never assumes that a tailnet
// node and an account device of the same name are one machine.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "j8/client/daemon_client.hpp"
#include "base/device_records/tailnet_status.hpp"
#include "platform/tailscale.hpp"

namespace j8::client {

struct DeviceRoute {
  DaemonClient client;
  std::string route;  // "local", "lan", "tailnet-direct", ...
  std::string address;
  std::optional<std::string> device_id;
  std::optional<std::string> tailnet_name;
  bool is_self = false;
  bool bulk_files = false;
};

inline constexpr std::string_view kRouteConnect = "j8-connect (control only)";

struct TargetTailnet {
  std::string name, tailnet_name, address;
  bool is_self = false;
};
struct TargetThisMachine {
  std::string id, name;
};
struct TargetAccountDevice {
  std::string id, name;
};
using DeviceTarget = std::variant<TargetTailnet, TargetThisMachine, TargetAccountDevice>;

struct ConnectDevice {
  std::string id, name, os;
};
struct ConnectSelf {
  std::string id, name;
};
struct ConnectDevices {
  std::vector<ConnectDevice> devices;
  std::optional<ConnectSelf> self;
  std::uint16_t port = 0;
  static ConnectDevices from_value(const boost::json::value& v, std::uint16_t port);
};

struct TailnetDevice {
  std::string name, os, tailnet_name;
  std::optional<std::string> ip;
  bool online = false, is_self = false, tagged = false, lan = false;
  platform::TailnetConnection connection = platform::TailnetConnection::unknown;
};

// The whole record of route choice; throws j8::Error with one sentence.
boost::asio::awaitable<DeviceRoute> resolve_device_route(std::string name);
// Its client alone.
boost::asio::awaitable<DaemonClient> for_device(std::string name);

// Pure decision; throws j8::Error with one sentence.
DeviceTarget resolve_device_name(std::string_view name, const std::optional<device_records::Status>& status,
                                 const std::optional<ConnectDevices>& list);
// GET /v1/connect/devices from this machine's dial endpoint (2 s connect,
// 5 s in all); none when R8 Aririre does not answer here.
boost::asio::awaitable<std::optional<ConnectDevices>> fetch_connect_devices(std::uint16_t port);
// `local_port` of connect.json, else 7314.
std::uint16_t dial_port();

const device_records::PeerStatus* find_tailnet_node(const device_records::Status& s, std::string_view name);
bool is_own_tailnet_node(const device_records::Status& s, const device_records::PeerStatus& node);
bool is_tagged(const device_records::Status& s, const device_records::PeerStatus& node);
std::vector<TailnetDevice> tailnet_devices(const device_records::Status& s, bool include_tagged);
// The peer rows' order: names after full Unicode lower-casing, byte by byte,
// a prefix first. Used with a stable sort, so equal names keep their order.
bool tailnet_row_order(const TailnetDevice& a, const TailnetDevice& b);
// Route label and bulk-files flag of a tailnet target named `short_name`.
std::pair<std::string, bool> tailnet_route_label(const std::optional<device_records::Status>& s,
                                                 std::string_view short_name);
// Private, loopback or link-local address of a "host:port" CurAddr.
bool is_lan_socket_address(std::string_view cur_addr);
// True when nothing listens where this computer's daemon would (its tailnet
// address in `status`, else 127.0.0.1 at the daemon port); a daemon that
// answers anything, or is too busy to answer in time, is running.
boost::asio::awaitable<bool> local_daemon_down(const std::optional<device_records::Status>& status);
// A JSON GET to 127.0.0.1:<port> (2 s connect, 5 s in all); none on any
// failure.
boost::asio::awaitable<std::optional<boost::json::value>> get_loopback_json(std::string path, std::uint16_t port);

}  // namespace j8::client

// The network mode, decided once per start: tailnet mode (listening on this
// machine's tailnet address) or connect-only (127.0.0.1 only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/device_records/tailnet_status.hpp"
#include "j8/daemon/road/ip.hpp"

namespace j8::daemon::core {

inline constexpr std::string_view kVersion = "0.1.10-beta";
inline constexpr std::uint16_t kDefaultDaemonPort = 7313;

struct BootOutcome {
  std::string owner_login;
  std::int64_t owner_id = 0;
  std::string node_name;
  std::optional<std::string> reason;
  bool connect_only = false;
  std::optional<Ipv4> tailnet_address;
  // Tailscale's record of this node, as read at start (tailnet mode only).
  std::optional<device_records::Whois> self_whois;
  bool restart_when_tailscale_up = false;
};

struct LocalIdentity {
  std::string login;
  std::int64_t user_id = 0;
  std::string node_name;
};

// The environment variable `name` when it is set and valid UTF-8.
std::optional<std::string> env_text(const char* name);

// J8_DAEMON_PORT when it is 1..65535 (optional leading "+"), else 7313.
std::uint16_t daemon_port();
std::uint16_t parse_daemon_port(const char* value);

std::optional<std::string> connect_only_reason(bool flag, const std::optional<std::string>& env_value, bool setting);
bool connect_only_configured();
// From USER/USERNAME/LOGNAME and the host name (COMPUTERNAME, else the
// kernel's host name).
LocalIdentity local_identity_label();
std::vector<std::string> allowed_local_hosts(std::string_view name);
// config.json's "connect_only"; false when missing or unreadable.
bool config_connect_only();

// Never fails; waits out the tailnet probe's retries.
boost::asio::awaitable<BootOutcome> decide_network_mode(bool connect_only);

}  // namespace j8::daemon::core

// The connect layer's settings: whether R8 Aririre runs, in which mode, and
// whether this computer's account state lets it take part. The snapshot's
// key changes whenever anything the running layer depends on changes, so
// equal keys mean "leave it running".
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/crypto/bytes.hpp"
#include "base/device_records/connect_config.hpp"

namespace j8::daemon::connect {

using device_records::ConnectConfig;

using device_records::ConnectMode;
using device_records::mode_text;

inline constexpr std::uint16_t kDefaultLocalPort = 7314;
using device_records::kDefaultHomePort;
inline constexpr std::uint16_t kDefaultDirectPort = 7316;
inline constexpr std::string_view kKillSwitchReason =
    "the kill switch is engaged (the home socket is closed until it is released)";

struct ConnectSettings {
  std::string relay_url;  // empty in mode direct
  std::string settings_key;
  std::uint16_t local_port = kDefaultLocalPort;
  ConnectMode mode = ConnectMode::direct;
};

// A value or the one sentence that says why not.
template <class T>
using OrReason = std::variant<T, std::string>;

// "http://127.0.0.1:<home_port>".
std::string local_home_url(const ConnectConfig& config);

OrReason<ConnectMode> connect_mode(const std::filesystem::path& data_dir, const ConnectConfig& config);

// What the account API does for a device without a pinned root: true when
// the approval state changed (the snapshot is then built again). Absent:
// nothing is asked.
using RefreshApproval = std::function<bool()>;

// Blocking: reads connect.json and z8uze-state.json.
OrReason<ConnectSettings> open_connect_settings(const std::filesystem::path& data_dir, bool kill_switch_engaged,
                                                const RefreshApproval& refresh_approval = {});

std::optional<std::string> url_host(std::string_view url);
bool is_service_url(std::string_view url);
bool is_loopback_server_url(std::string_view url);
std::string relay_websocket_url(std::string_view base);
std::string digest_prefix_hex(const crypto::Digest32& digest);

// The built-in service addresses of the current environment.
std::string builtin_account_url();
std::string builtin_relay_url();

// Sets `enabled` in connect.json and keeps every other member, known or not.
// Throws j8::Error.
void set_connect_enabled(const std::filesystem::path& data_dir, bool enabled);

}  // namespace j8::daemon::connect

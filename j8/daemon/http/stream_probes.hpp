// Facts about the streaming host read from outside: socket-table output, its version banner and configuration, and its lists
// of pairing requests and paired clients. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {

inline constexpr std::uint16_t kStreamingPorts[] = {47984, 47989, 47990, 48010, 47998, 47999, 48000, 48002};

// Socket lines: "<tcp|udp> <LISTEN|UNCONN> <n> <n> <local> <peer>".
enum class SessionState { undetermined, active, inactive };
SessionState streaming_session_state(std::string_view socket_lines);

// The host listens on streaming ports, and only on `address` or 127.0.0.1.
bool streaming_ports_bound_to(std::string_view socket_lines, std::string_view address);

std::optional<std::string> host_version_from_banner(std::string_view banner);
// At least 2026.914.
bool min_version_ok(std::string_view version);
bool upnp_off(const std::map<std::string, std::string>& config);

// The request id to answer, nothing, or ApiError conflict (409).
std::optional<std::string> pending_pairing_id(const boost::json::value& pairings,
                                              std::optional<std::string_view> client_id);

}  // namespace j8::daemon::http

// Facts about the streaming host read from outside: service-manager and
// socket-table output, its version banner and configuration, and its lists
// of pairing requests and paired clients. Pure functions of their inputs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {

inline constexpr std::uint16_t kStreamingPorts[] = {47984, 47989, 47990, 48010, 47998, 47999, 48000, 48002};

// The PID line of `sc.exe queryex` output; nothing for 0 or no such line.
std::optional<std::uint32_t> parse_sc_pid(std::string_view text);

// Listening sockets of `netstat -ano` held by the given processes, as socket
// lines "<tcp|udp> <LISTEN|UNCONN> 0 0 <local> 0.0.0.0:*".
std::string port_listeners(std::string_view netstat, const std::set<std::uint32_t>& pids);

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

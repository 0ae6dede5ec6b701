// The checks every request meets before identification: browser-made
// requests, the Host header against DNS rebinding, whether the peer is this
// machine, and the query text the audit record keeps. Stateless.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "j8/daemon/road/ip.hpp"
#include "base/http/message.hpp"

namespace j8::daemon::core {

std::optional<std::string> browser_refusal(const http::Headers& headers);
std::optional<std::string> check_request_origin(const http::Headers& headers, const std::vector<std::string>& host_names,
                                                std::optional<Ipv4> tailnet_address);
bool is_local_peer(std::optional<Ipv4> tailnet_address, const IpAddress& peer);
std::string request_args_text(std::string_view path, std::string_view query);

}  // namespace j8::daemon::core

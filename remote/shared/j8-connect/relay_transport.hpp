// The relay WebSocket transport: URL rules, proxy choice, the dial (TCP,
// CONNECT tunnel, TLS, upgrade) and the socket task that turns one
// WebSocket into a FrameLink with heartbeats and a silence limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/http/ws_dial.hpp"
#include "remote/shared/j8-connect/error.hpp"
#include "remote/shared/j8-connect/frame_link.hpp"

namespace j8::connect {

// The shared WebSocket address rule: ws:// only to a loopback host.
using RelayUrl = http::WsUrl;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct RelayDialOptions {
  std::optional<std::string> dial_address;
  std::chrono::milliseconds connect_timeout{10'000};
  std::chrono::milliseconds heartbeat{15'000};
  std::chrono::milliseconds silence_limit{35'000};
  std::shared_ptr<std::function<std::optional<std::string>()>> proxy_provider;
  bool use_proxy = true;
};

// Throws ConnectError (Network) with the fixed texts.
RelayUrl parse_relay_url(std::string_view url);
bool is_loopback_host(std::string_view host);
// The proxy address (host:port) for a relay host, or nothing: the options'
// own choice, else the shared rule (http::proxy_for). `getenv` is the
// environment lookup (tests pass their own).
std::optional<std::string> proxy_for_host(
    std::string_view host, const RelayDialOptions& options,
    const std::function<std::optional<std::string>(const char*)>& getenv);
// The refusal text of a relay's answer body (plain text search).
std::string relay_refusal_text(const std::optional<std::string>& body);
// Header checks of the upgrade request; throw ConnectError (Network).
void check_header(std::string_view name, std::string_view value);

boost::asio::awaitable<FrameLink> connect_relay(std::string url, HeaderList headers, RelayDialOptions options);
// The same dial with the proxy already chosen (connect_relay chooses it with
// proxy_for_host from the environment).
boost::asio::awaitable<FrameLink> connect_relay_through(std::string url, HeaderList headers, RelayDialOptions options,
                                                       std::optional<std::string> proxy);

}  // namespace j8::connect

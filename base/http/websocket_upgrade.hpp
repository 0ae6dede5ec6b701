// Whether a request may become a WebSocket connection, and the answer that
// makes it one.
#pragma once

#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"
#include "base/http/websocket.hpp"

namespace j8::http {

// Marker the server puts on requests whose connection can be upgraded.
struct Upgradable {};

// The plain-text refusal of a request that cannot become a WebSocket
// (wrong method, missing or wrong upgrade fields, a connection that cannot
// be upgraded); nothing when it can.
std::optional<Response> websocket_upgrade_refusal(const Request& request);

// The answer that accepts the upgrade: `serve` then runs on the upgraded
// connection.
Response accept_websocket(std::function<boost::asio::awaitable<void>(WebSocket&)> serve);

}  // namespace j8::http

// The WebSocket side of the server: after a handler accepted an upgrade, the
// handshake answer and the handler's session on the connection. Kept apart
// from the HTTP side so that neither compiles the other's library code.
#pragma once

#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/http/byte_stream.hpp"
#include "base/http/message.hpp"
#include "base/http/websocket.hpp"

namespace j8::http::detail {

// Answers the upgrade `request` (HTTP version `version`) on `socket` and runs
// `session` on it. The socket's handlers and the session run on one strand of
// the socket's executor, so a reader and a writer of the session may run at
// once. `before_close` runs just before the socket is closed.
boost::asio::awaitable<void> serve_websocket(boost::asio::ip::tcp::socket socket, const Request& request,
                                             unsigned version,
                                             std::function<boost::asio::awaitable<void>(WebSocket&)> session,
                                             std::function<void()> before_close);
// The same over a stream that is not a TCP socket.
boost::asio::awaitable<void> serve_websocket(std::shared_ptr<ByteStream> stream, const Request& request,
                                             unsigned version,
                                             std::function<boost::asio::awaitable<void>(WebSocket&)> session,
                                             std::function<void()> before_close);

}  // namespace j8::http::detail

// Connection upgrades (a WebSocket, answered 101) dialled to another device:
// the upgrade request goes over the stream, and on a 101 answer the caller's
// connection and the stream are joined byte for byte until both ends are
// done. Any other answer comes back as an ordinary one.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "base/http/byte_stream.hpp"
#include "base/http/message.hpp"
#include "remote/shared/j8-connect/mux.hpp"

namespace j8::daemon::connect {

// A text's bytes as a stream writes them.
inline j8::connect::ByteView bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Whether a dialled request is carried as an upgrade: it asks for one, its
// connection can be handed over, and it has no body.
bool carries_upgrade(const http::Request& request);

// One dialled request over `stream`: exchange_upgrade when the request is
// carried as an upgrade, else exchange_over_stream (same arguments, same
// failures).
boost::asio::awaitable<http::Response> exchange_dial(j8::connect::MuxStream stream, http::Request& request,
                                                     std::string target, http::Headers headers, std::string host,
                                                     std::chrono::milliseconds head_limit,
                                                     std::shared_ptr<void> keep = {});

// Sends the upgrade request (method, `target`, `host` and `headers`, which
// already hold the upgrade fields) and waits for the answer head within
// `head_limit`. A 101 gives a 101 answer with every field of the device's
// head whose connection, once the caller has it, is bridged to the stream;
// any other answer streams back as usual. Throws ExchangeFailure. `keep`
// lives as long as the stream is in use.
boost::asio::awaitable<http::Response> exchange_upgrade(j8::connect::MuxStream stream, http::Request& request,
                                                        std::string target, http::Headers headers, std::string host,
                                                        std::chrono::milliseconds head_limit,
                                                        std::shared_ptr<void> keep = {});

// Copies bytes both ways until both directions have ended; the end of one
// direction is passed on as the end of sending on the other side. A failure
// on either side ends both. Never throws.
boost::asio::awaitable<void> bridge_upgraded_connections(std::shared_ptr<http::ByteStream> caller,
                                                         std::shared_ptr<http::ByteStream> device);

}  // namespace j8::daemon::connect

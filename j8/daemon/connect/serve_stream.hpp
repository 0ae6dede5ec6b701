// Serving the streams that devices of the account open to this machine: each
// stream is one HTTP/1.1 connection of the daemon's own server, every request
// marked with the calling device, from which the request gate makes the
// request's Caller.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/road/stream_gone.hpp"
#include "j8/daemon/road/caller.hpp"
#include "base/http/byte_stream.hpp"
#include "base/http/server.hpp"
#include "remote/shared/j8-connect/home_socket.hpp"
#include "remote/shared/j8-connect/mux.hpp"

namespace j8::daemon::connect {

// Who opened a stream: over the relay (ConnectPeer) or over the home
// network (DirectPeer), with the device id the home socket verified.
using StreamPeer = std::variant<ConnectPeer, DirectPeer>;

// A multiplexed stream as the HTTP server's byte stream.
class MuxByteStream final : public http::ByteStream {
 public:
  explicit MuxByteStream(j8::connect::MuxStream s) : s_(std::move(s)) {}
  boost::asio::awaitable<std::size_t> read_some(std::span<char> into) override;
  boost::asio::awaitable<std::size_t> write_some(std::span<const char> from) override;
  bool takes_filled() const override { return true; }
  boost::asio::awaitable<std::size_t> write_filled(std::size_t max, const Fill& fill) override;
  void shutdown_send() override;
  void close() override;
  // The device reset the stream, or its session ended: nothing sent on it
  // arrives any more.
  bool peer_gone() const { return s_.writer.broken(); }

 private:
  j8::connect::MuxStream s_;
};

// The request head of a stream must arrive within this.
inline constexpr std::chrono::seconds kStreamHeadLimit{30};

// Serves `stream` as HTTP/1.1 into `server`'s handler until the connection
// ends, with `peer` on every request. A connection that ends with an error is
// logged at debug level ("R8 Aririre stream ended: ..."); never throws.
boost::asio::awaitable<void> serve_stream(std::shared_ptr<http::Server> server, j8::connect::MuxStream stream,
                                          StreamPeer peer);

// The name of an approved device of the account, or nothing (not in the
// list, the list is stale, or the id is this machine's own).
using PeerLookup = std::function<std::optional<std::string>(std::string_view device_id)>;

// The connect stream loop: every stream the relay home socket hands over is
// checked against the device list and served into `server` as that device;
// a stream of a device that is not approved (any more) is dropped with a
// warning. Returns once the home socket hands out no more streams; the
// streams still being served are ended then.
boost::asio::awaitable<void> run_connect_stream_loop(std::shared_ptr<j8::connect::HomeSocket> home,
                                                     std::shared_ptr<http::Server> server, PeerLookup lookup_peer);

}  // namespace j8::daemon::connect

// Our HTTP/1.1 and WebSocket server: keep-alive connections, HEAD
// answered as GET without a body, bodies handed to the router unread, every
// size and wait a client controls bounded (server_limits.hpp), and a stop
// that gives requests in flight a short grace before it ends them.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/http/byte_stream.hpp"
#include "base/http/message.hpp"
#include "base/http/server_limits.hpp"

namespace j8::http {

// Serves one request to its answer; never throws. Shared by all connections.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

// What a connection just accepted counts against, settled before it takes
// a place.
struct AdmissionVerdict {
  // The share whose cap it counts against; empty: its peer address.
  std::string share;
  // 0: ServerLimits::max_per_peer, with the share's reserve. Otherwise the
  // share's own cap, without a reserve.
  std::size_t share_cap = 0;
  // Sent at once in place of the cap's 503 when the share is full; the
  // connection is not read.
  std::optional<Response> at_cap;
  // Put on every request of the connection (what the check learned).
  Extensions marks;
};
// Asked in the accept loop for each accepted connection: must answer at
// once, without waiting for anything.
using AdmissionCheck = std::function<AdmissionVerdict(const PeerAddress&)>;
// The requests that a connection admitted on a reserve may make
// (ServerLimits::reserved_per_share).
using ReservedRequest = std::function<bool(const Request&)>;

class Server {
 public:
  // `handler` is shared by all connections.
  Server(boost::asio::any_io_executor executor, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before listen().
  void set_limits(const ServerLimits& limits);
  // How long a connection may wait for (the rest of) a request head.
  void set_idle_limit(std::chrono::milliseconds limit);
  // Set before listen(). Without them every connection counts against its
  // peer address and no request may use a reserve.
  void set_admission(AdmissionCheck check, ReservedRequest reserved);

  // Binds and listens; returns the bound port (useful with port 0).
  std::uint16_t listen(const std::string& address, std::uint16_t port);

  // Accepts and serves until stop(); completes when every connection ended,
  // or the stop's grace and a short wait after it have passed.
  boost::asio::awaitable<void> run();

  // Stops accepting and ends idle connections; a connection serving a
  // request may finish it within the grace period, then it is ended too.
  // May be called from any thread.
  void stop();

  // Serves one stream that arrived another way (a multiplexed stream of an
  // encrypted session) as one HTTP/1.1 connection, under the same limits,
  // connection table and stop as the listener's, until it ends. `marks` go
  // on every request of it (they say who the caller is); `peer` names it in
  // the table. Never throws: returns why the connection failed, or nothing
  // ("") when it ended cleanly.
  boost::asio::awaitable<std::string> serve_stream(std::shared_ptr<ByteStream> stream, std::string peer,
                                                   Extensions marks, std::chrono::milliseconds head_limit);

  // Open connections now (for the owner's own checks and for tests).
  std::size_t connection_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace j8::http

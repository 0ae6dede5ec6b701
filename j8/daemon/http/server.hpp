// The daemon's HTTP/1.1 and WebSocket server: keep-alive connections, HEAD
// answered as GET without a body, bodies handed to the router unread, and a
// stop that lets requests in flight finish.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "j8/daemon/http/router.hpp"

namespace j8::daemon::http {

// Serves one request to its answer; never throws. Shared by all connections.
using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;

class Server {
 public:
  // `router` must be fully bound; it is shared read-only by all connections.
  Server(boost::asio::any_io_executor executor, std::shared_ptr<const Router> router);
  // A server of its own handler (a router other than the route table's).
  Server(boost::asio::any_io_executor executor, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; returns the bound port (useful with port 0).
  std::uint16_t listen(const std::string& address, std::uint16_t port);

  // How long a connection may wait for (the rest of) a request head; two
  // minutes unless set before run().
  void set_idle_limit(std::chrono::milliseconds limit);

  // Accepts and serves until stop(); completes when every connection ended.
  boost::asio::awaitable<void> run();

  // Stops accepting, closes idle connections, and lets each connection that
  // is serving a request finish it (its connection closes afterwards). May
  // be called from any thread.
  void stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace j8::daemon::http

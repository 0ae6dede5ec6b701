// A served WebSocket connection, as an upgrade handler sees it. One reader and
// one writer may run at once; the object lives until the handler returns.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace j8::daemon::http {

struct WsMessage {
  bool binary = false;
  std::string data;
};

class WebSocket {
 public:
  struct Impl;
  explicit WebSocket(std::unique_ptr<Impl> impl);
  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The next message; nothing once the peer closed the connection.
  boost::asio::awaitable<std::optional<WsMessage>> read();
  boost::asio::awaitable<void> send(WsMessage message);
  boost::asio::awaitable<void> close();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace j8::daemon::http

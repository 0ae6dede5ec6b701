// A served WebSocket connection, as an upgrade handler sees it. One reader and
// one writer may run at once; the object lives until the handler returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace j8::http {

struct WsMessage {
  bool binary = false;
  std::string data;
};

// Sends binary messages on a connection from a plain thread, past the
// runtime, at moments when the connection writes nothing else: output then
// leaves from the thread that read it, without a thread hand-off.
class WsDirectSender {
 public:
  virtual ~WsDirectSender() = default;
  // `data` as one binary message. False, with nothing sent, while the
  // connection is writing, holding its writes, closing or closed: send it
  // the usual way then. What the socket does not take at once goes out
  // before any later frame.
  virtual bool try_send(std::string_view data) = 0;
  // No sends from here on; one under way is done when this returns.
  virtual void stop() = 0;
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
  // Text messages in this order, their frames written together: a run of
  // short messages costs one write instead of one each.
  boost::asio::awaitable<void> send_texts(std::vector<std::string> texts);
  // The same for texts owned by the caller, which must keep them until the
  // call completes.
  boost::asio::awaitable<void> send_text_views(std::vector<std::string_view> texts);
  boost::asio::awaitable<void> close();
  // A close frame with this code and reason; waits for the peer's close
  // answer up to the close time-out.
  boost::asio::awaitable<void> close(std::uint16_t code, std::string reason);
  // A ping frame with an empty payload.
  boost::asio::awaitable<void> ping();
  // A sender for plain threads; null where the connection is not a TCP
  // socket. Messages are then never split into fragments.
  std::shared_ptr<WsDirectSender> direct_sender();

  // Settings for the rest of the connection; call before reading.
  // Messages (and frames) above `bytes` end the read with an error.
  void set_message_limit(std::size_t bytes);
  // How long a close waits for the peer's answer before the connection is
  // dropped.
  void set_close_timeout(std::chrono::milliseconds limit);
  // Called for every ping, pong or close frame that arrives.
  void on_control_frame(std::function<void()> fn);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace j8::http

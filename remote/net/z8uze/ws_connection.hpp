// One WebSocket connection of the live link (Beast, over TCP or TLS), used by
// one thread. Reads wait a bounded time and keep a partly read message for
// the next call; writes and the handshake have their own limits.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace j8::z8uze {

class WsConnection {
 public:
  enum class ReadStatus { text, other, timeout, closed };

  // `url` is ws:// or wss://. Throws NetError::Network with the parser's or
  // the WebSocket client's description.
  static std::unique_ptr<WsConnection> open(const std::string& url,
                                            const std::vector<std::pair<std::string, std::string>>& headers,
                                            std::chrono::milliseconds limit);
  virtual ~WsConnection() = default;

  // Throws NetError::Network when the frame cannot be written.
  virtual void send_text(const std::string& text) = 0;
  // A whole message, a time-out, or the end of the connection (a Close frame
  // or a failed read).
  virtual ReadStatus read(std::chrono::milliseconds wait, std::string& out) = 0;
  // A Close frame without a status code; failures are ignored.
  virtual void close() = 0;
};

}  // namespace j8::z8uze

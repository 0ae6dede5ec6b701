// The WebSocket client connection every client of ours uses (the relay link,
// the account service's live link, the command line's link to a daemon),
// over a TCP connection the caller made (through a proxy's tunnel or not),
// plain or TLS. Beast's client is compiled once, here, for both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace j8::http {

// The server answered the upgrade with an HTTP status other than 101.
struct WsUpgradeRefused : std::runtime_error {
  WsUpgradeRefused(unsigned status, std::string body, boost::system::error_code code)
      : std::runtime_error("HTTP " + std::to_string(status)), status(status), body(std::move(body)), code(code) {}
  unsigned status;
  std::string body;
  boost::system::error_code code;  // the library's
};

// The TLS handshake or the upgrade failed on the way (not refused).
struct WsHandshakeError : std::runtime_error {
  enum class Step { tls, upgrade };
  WsHandshakeError(Step step, boost::system::error_code code)
      : std::runtime_error(code.message()), step(step), code(code) {}
  Step step;
  boost::system::error_code code;
};

struct WsReadResult {
  enum class Kind { text, binary, close } kind = Kind::text;
  // For a Close: its status code (none when it carried none) and reason.
  std::optional<std::uint16_t> close_code;
  std::string close_reason;
};

// An error that means the peer ended the TCP connection (rather than a
// failure along the way).
bool is_end_of_stream(const boost::system::error_code& ec);

class WsStream {
 public:
  struct Upgrade {
    std::string host_header;  // the Host the request names
    std::string target;       // path and query
    std::vector<std::pair<std::string, std::string>> headers;
    std::size_t max_message = 16 * 1024 * 1024;
    // Bytes masked and handed to the socket per write: a message up to
    // this size leaves in one frame and one system call, not 4 KiB pieces.
    std::size_t write_buffer = 4'096;
  };

  // Takes a connected socket. With `tls_host`, the connection is TLS,
  // checked against the system's roots for that name (a WsDialError when
  // it cannot be set up).
  WsStream(boost::asio::ip::tcp::socket socket, std::optional<std::string> tls_host);
  ~WsStream();
  WsStream(const WsStream&) = delete;
  WsStream& operator=(const WsStream&) = delete;

  // The TLS handshake (when TLS) and the upgrade. Throws WsUpgradeRefused
  // or WsHandshakeError.
  boost::asio::awaitable<void> handshake(Upgrade upgrade);

  // One whole message into `data` (pings and pongs are answered and
  // skipped); a Close from the peer is a result of kind close. Any other
  // end throws boost::system::system_error.
  boost::asio::awaitable<WsReadResult> read(std::vector<std::uint8_t>& data);
  boost::asio::awaitable<WsReadResult> read(std::string& data);
  // One message of `pieces`; throws boost::system::system_error.
  boost::asio::awaitable<void> write(std::span<const boost::asio::const_buffer> pieces, bool text);
  boost::asio::awaitable<void> write_text(std::string_view text);
  boost::asio::awaitable<void> ping(std::string_view payload);
  // Sends a Close (with `code`, or none) and waits for the peer's.
  boost::asio::awaitable<void> close(std::optional<std::uint16_t> code);

  // Bytes that arrived on the connection and wait for a read (those the
  // stream itself holds not counted): more of a message, or the next.
  std::size_t arrived() const;
  // A waiting read wakes once this many bytes arrived on the connection (or
  // it ended), not at the first byte; 1 is the usual.
  void wake_reads_at(std::size_t bytes);
  // Called on every ping, pong and close frame the peer sends.
  void on_control_frame(std::function<void()> seen);
  // Ends the TCP connection at once; pending operations end with an error.
  void close_socket();
  // Cancels pending operations on the TCP connection.
  void cancel();
  boost::asio::any_io_executor executor() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace j8::http

// A WebSocket client of a daemon on a direct route (loopback or the
// tailnet): the handshake under a time limit, with the daemon's HTTP
// refusal kept whole, then one reader and one writer at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"

namespace j8::client {

// The daemon answered the upgrade with an HTTP status other than 101.
class WsRefused : public j8::Error {
 public:
  WsRefused(unsigned status, std::string body)
      : j8::Error("HTTP " + std::to_string(status)), status_(status), body_(std::move(body)) {}
  unsigned status() const { return status_; }
  const std::string& body() const { return body_; }

 private:
  unsigned status_;
  std::string body_;
};

class WsClient {
 public:
  struct Frame {
    enum class Kind { text, binary, close } kind = Kind::text;
    std::string data;
    std::optional<std::uint16_t> close_code;
  };

  struct Impl;
  explicit WsClient(std::unique_ptr<Impl> impl);
  ~WsClient();

  // `url` is "ws://host:port/target". Throws WsRefused, or j8::Error with
  // the library's text; a j8::async::TimedOut when `limit` passes first.
  static boost::asio::awaitable<std::unique_ptr<WsClient>> open(std::string url, std::optional<std::string> host_header,
                                                                std::chrono::milliseconds limit);
  // The same with its own limit on one incoming message and its own write
  // buffer (bytes masked per system call).
  static boost::asio::awaitable<std::unique_ptr<WsClient>> open(std::string url, std::optional<std::string> host_header,
                                                                std::chrono::milliseconds limit,
                                                                std::size_t max_message, std::size_t write_buffer);
  // The same over a TCP connection already made to the url's host and port
  // (its descriptor, which the client takes over, or closes on failure).
  static boost::asio::awaitable<std::unique_ptr<WsClient>> open_on(int connected, std::string url,
                                                                   std::optional<std::string> host_header,
                                                                   std::chrono::milliseconds limit,
                                                                   std::size_t max_message, std::size_t write_buffer);

  // The next text, binary or close frame; nothing at the end of the stream
  // or on a read error. Pings and pongs are answered and skipped: they end
  // no read, but they count in last_heard().
  boost::asio::awaitable<std::optional<Frame>> read();
  // When the peer last sent a frame of any kind, pings and pongs included
  // (the open, before the first).
  std::chrono::steady_clock::time_point last_heard() const;
  boost::asio::awaitable<void> send_text(std::string text);
  boost::asio::awaitable<void> send_binary(std::string bytes);
  // True when bytes wait on the connection for the next read: a frame
  // handed on now is likely followed at once by another.
  bool more_arrived() const;
  // A waiting read wakes once this many bytes have arrived (or the
  // connection ended), not at the first; 1 is the usual.
  void wake_reads_at(std::size_t bytes);
  // Why the last read ended, when it was not the end of the stream (a
  // message over the limit, a protocol error).
  std::optional<std::string> read_error() const;
  // Sends a Close without a status code; the peer's answer is not awaited.
  boost::asio::awaitable<void> close_unanswered();
  // Ends the TCP connection at once; a pending read ends.
  void drop();
  boost::asio::awaitable<void> ping();
  boost::asio::awaitable<void> close();
  // The executor the reader and the writer must run on.
  boost::asio::any_io_executor executor() const;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace j8::client

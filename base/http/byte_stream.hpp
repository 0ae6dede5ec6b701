// A duplex byte stream that is not a TCP socket (a multiplexed stream of an
// encrypted session): what the server needs to serve HTTP/1.1 over it.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <stdexcept>

#include <boost/asio/awaitable.hpp>

namespace j8::http {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // At least one byte, or 0 at the end of the stream; throws when it broke.
  virtual boost::asio::awaitable<std::size_t> read_some(std::span<char> into) = 0;
  // At least one byte; throws when the stream broke or was closed.
  virtual boost::asio::awaitable<std::size_t> write_some(std::span<const char> from) = 0;
  // Bytes made where the stream keeps them (a file read into its buffer),
  // for a stream with takes_filled(): `fill` writes at most the pieces'
  // total into them in order and says how many, 0 when it has none now.
  // At most `max` bytes; waits for room; 0 only when `fill` gave nothing.
  // Throws like write_some.
  using Fill = std::function<std::size_t(std::span<const std::span<char>> pieces)>;
  virtual bool takes_filled() const { return false; }
  virtual boost::asio::awaitable<std::size_t> write_filled(std::size_t /*max*/, const Fill& /*fill*/) {
    throw std::logic_error("this stream takes no bytes made in place");
  }
  // No more writes: the peer reads the end after what was written.
  virtual void shutdown_send() = 0;
  // Ends the stream both ways: a pending read returns 0 and a pending write
  // throws. Called from any thread (the server's deadline sweep).
  virtual void close() = 0;
};

}  // namespace j8::http

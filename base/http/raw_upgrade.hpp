// An answer that hands its connection over as plain bytes after the 101
// head: a tunnel to another device. Kept apart from the message types so that
// only the server and the code that makes such answers see it.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/byte_stream.hpp"

namespace j8::http {

// Put in a 101 answer's extensions: the head goes out as it stands (every
// field of the answer), then `run` gets the connection in a task of its own,
// and the connection leaves the server's connection count. TCP connections
// only.
struct RawUpgrade {
  std::function<boost::asio::awaitable<void>(std::shared_ptr<ByteStream>)> run;
};

// Bytes that were read past an answer's or a request's head before the
// connection was handed over: what an upgraded connection reads first.
class EarlyBytes {
 public:
  explicit EarlyBytes(std::string bytes) : bytes_(std::move(bytes)) {}
  // Copies what is left into `into`; 0 once all was taken.
  std::size_t take(std::span<char> into) {
    std::size_t n = std::min(into.size(), bytes_.size() - taken_);
    std::copy_n(bytes_.data() + taken_, n, into.data());
    taken_ += n;
    return n;
  }

 private:
  std::string bytes_;
  std::size_t taken_ = 0;
};

}  // namespace j8::http

// Lines of a child's pipe or a control socket, read without blocking a
// thread through an 8,192-byte buffer.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace j8::app::stream {

class LineReader {
 public:
  // Takes over `fd` (a pipe's or a socket's readable end).
  explicit LineReader(int fd);
  ~LineReader();
  LineReader(LineReader&&) noexcept;
  LineReader& operator=(LineReader&&) noexcept;

  // The next line without its "\n" (nor a "\r" before it); nothing at the
  // end of the stream, at a read error, or at a line that is not UTF-8. A
  // last line without "\n" counts as a line.
  boost::asio::awaitable<std::optional<std::string>> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace j8::app::stream

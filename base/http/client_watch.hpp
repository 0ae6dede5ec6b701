// Lets a handler that has read its whole request learn that the client
// closed (or reset) the connection while the answer is being made, so that
// work nobody waits for can stop.
#pragma once

#include <functional>

#include <boost/asio/awaitable.hpp>

namespace j8::http {

// `gone()` completes on the close; it does not complete while the body is
// unread or once the client sent more (a pipelined request), and ends with
// its caller's cancellation. The server puts one on each request of a plain
// TCP connection; valid only while that request is served.
struct ClientWatch {
  std::function<boost::asio::awaitable<void>()> gone;
};

}  // namespace j8::http

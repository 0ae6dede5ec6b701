// The moment the daemon's start has given its first answer: the services'
// watches and tasks wait for it (or for a short while when nobody asks),
// so that the first request does not share the processors with them.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "base/http/server.hpp"

namespace j8::async {
class Waker;
}

namespace j8::daemon::core {

class FirstAnswer : public std::enable_shared_from_this<FirstAnswer> {
 public:
  // `strand` is the executor wait() runs on.
  static std::shared_ptr<FirstAnswer> create(boost::asio::any_io_executor strand);

  // `handler`, marking the first answer once its connection has sent it.
  // Later requests go to `handler` directly.
  http::Handler wrap(http::Handler handler);

  // Ends the wait at once (the daemon is told to stop).
  void release();

  // Returns once the first answer went out, release() was called, or
  // `limit` has passed.
  boost::asio::awaitable<void> wait(std::chrono::milliseconds limit);

 private:
  explicit FirstAnswer(std::shared_ptr<async::Waker> waker) : waker_(std::move(waker)) {}
  static boost::asio::awaitable<http::Response> answer_first(std::shared_ptr<FirstAnswer> self, http::Handler handler,
                                                             http::Request& r);
  std::atomic<bool> given_{false};
  std::shared_ptr<async::Waker> waker_;
};

}  // namespace j8::daemon::core

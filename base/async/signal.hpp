// The console interrupt on Linux: SIGINT or SIGTERM.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace j8::async {

namespace asio = boost::asio;

// Catches SIGINT and SIGTERM from construction until destruction; a signal
// that arrives before wait() is kept for it.
class ShutdownSignal {
 public:
  explicit ShutdownSignal(const asio::any_io_executor& ex);
  ~ShutdownSignal();
  // The signal number. Cancellable.
  asio::awaitable<int> wait();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Completes with the signal number on the next SIGINT or SIGTERM.
asio::awaitable<int> wait_for_shutdown_signal();

}  // namespace j8::async

// A wake-up signal for one task that waits on several inputs: producers put
// their item in its queue, then call notify() (any thread); the task calls
// wait_until() on its strand, then looks at every input. A notification
// that arrives while the task is not waiting makes the next wait return at
// once. Shared by reference counting: posted wake-ups keep it alive.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

namespace j8::connect {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  // `strand` must be the executor the waiting task runs on.
  static std::shared_ptr<Waker> create(boost::asio::any_io_executor strand);
  void notify();
  // Returns on a notification, at the deadline, or spuriously.
  boost::asio::awaitable<void> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  explicit Waker(boost::asio::any_io_executor strand);
  boost::asio::any_io_executor strand_;
  boost::asio::steady_timer timer_;  // strand only
  std::mutex m_;
  bool pending_ = false;
  bool waiting_ = false;
  bool cancel_posted_ = false;
};

}  // namespace j8::connect

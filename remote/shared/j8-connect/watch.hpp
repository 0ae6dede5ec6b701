// A published value: one writer, many readers; readers are woken only when
// the value changes (an equal value is not sent again).
#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"

namespace j8::connect {

template <class T>
class Watch {
 public:
  explicit Watch(T initial) : value_(std::move(initial)) {}

  T get() const {
    std::lock_guard lock(waiters_.mutex());
    return value_;
  }
  // False (and no wake-up) when the value is equal to the current one.
  bool publish(T v) {
    std::lock_guard lock(waiters_.mutex());
    if (v == value_) return false;
    value_ = std::move(v);
    ++version_;
    waiters_.wake_all();
    return true;
  }
  // Ends every wait: the writer is gone.
  void close() {
    std::lock_guard lock(waiters_.mutex());
    closed_ = true;
    waiters_.wake_all();
  }
  // The value after the next change, or the current one once closed.
  boost::asio::awaitable<T> changed(std::uint64_t& seen) {
    for (;;) {
      j8::async::detail::WaitList::Ticket ticket;
      {
        std::lock_guard lock(waiters_.mutex());
        if (version_ != seen || closed_) {
          seen = version_;
          co_return value_;
        }
        ticket = waiters_.enqueue();
      }
      co_await j8::async::detail::WaitList::wait(std::move(ticket));
    }
  }
  std::uint64_t version() const {
    std::lock_guard lock(waiters_.mutex());
    return version_;
  }
  bool closed() const {
    std::lock_guard lock(waiters_.mutex());
    return closed_;
  }

 private:
  mutable j8::async::detail::WaitList waiters_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
};

}  // namespace j8::connect

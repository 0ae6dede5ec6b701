// A bounded queue between a plain thread, which blocks on it, and a task,
// which waits on it without holding a runtime thread. Either side may close
// it: later pushes fail, and pops drain what is queued, then see the end.
// While its consumer (a thread or a task) waits idle, the producer may hand
// an item over past the queue (try_direct).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/async/sync.hpp"

namespace j8::daemon::terminal {

template <class T>
class PumpQueue {
 public:
  explicit PumpQueue(std::size_t capacity) : capacity_(capacity) {}
  PumpQueue(const PumpQueue&) = delete;
  PumpQueue& operator=(const PumpQueue&) = delete;

  // Thread side: waits for room; false once closed.
  bool push_blocking(T value) {
    std::unique_lock lock(tasks_.mutex());
    threads_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(value));
    changed();
    return true;
  }

  // Thread side: the next item; nothing once closed and drained.
  std::optional<T> pop_blocking() {
    std::unique_lock lock(tasks_.mutex());
    consumer_idle_ = true;
    threads_.wait(lock, [&] { return closed_ || (!items_.empty() && !direct_); });
    consumer_idle_ = false;
    return pop();
  }

  // Producer side: when nothing is queued and the consumer waits idle,
  // `handle(item)` runs here instead, without the consumer's wake-up; it
  // must not block, and what it leaves in `item` is queued first. Items
  // pushed meanwhile wait behind it. False when the queue must be used (or
  // is closed): the caller then pushes.
  template <class Handle>
  bool try_direct(T& item, Handle&& handle) {
    {
      std::lock_guard lock(tasks_.mutex());
      if (closed_ || direct_ || !consumer_idle_ || !items_.empty()) return false;
      direct_ = true;
    }
    try {
      handle(item);
    } catch (...) {
      finish_direct(item);
      throw;
    }
    finish_direct(item);
    return true;
  }

  // Task side.
  boost::asio::awaitable<bool> push(T value) {
    for (;;) {
      async::detail::WaitList::Ticket ticket;
      {
        std::lock_guard lock(tasks_.mutex());
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(value));
          changed();
          co_return true;
        }
        ticket = tasks_.enqueue();
      }
      co_await async::detail::WaitList::wait(std::move(ticket));
    }
  }

  boost::asio::awaitable<std::optional<T>> pop_async() {
    for (;;) {
      async::detail::WaitList::Ticket ticket;
      {
        std::lock_guard lock(tasks_.mutex());
        if (closed_ || (!items_.empty() && !direct_)) {
          consumer_idle_ = false;
          co_return pop();
        }
        consumer_idle_ = true;
        ticket = tasks_.enqueue();
      }
      try {
        co_await async::detail::WaitList::wait(std::move(ticket));
      } catch (...) {
        std::lock_guard lock(tasks_.mutex());
        consumer_idle_ = false;
        throw;
      }
    }
  }

  void close() {
    std::lock_guard lock(tasks_.mutex());
    closed_ = true;
    changed();
  }

 private:
  // With the lock held.
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    changed();
    return v;
  }
  // Only a consumer held back by the handle, or waiting for what it left, is
  // woken: a wake-up of an idle one costs the echo's road a system call.
  void finish_direct(T& left) {
    std::lock_guard lock(tasks_.mutex());
    direct_ = false;
    if (!left.empty() && !closed_) items_.push_front(std::move(left));
    if (!items_.empty() || closed_) changed();
  }
  void changed() {
    tasks_.wake_all();
    threads_.notify_all();
  }

  const std::size_t capacity_;
  // Its mutex guards the items and the flag; the woken tasks resume on their
  // own executors once it is released.
  async::detail::WaitList tasks_;
  std::condition_variable_any threads_;
  std::deque<T> items_;
  bool closed_ = false;
  bool consumer_idle_ = false;  // the consumer waits in pop_blocking or pop_async
  bool direct_ = false;       // try_direct's handle is running
};

}  // namespace j8::daemon::terminal

// Coroutine synchronisation: an async mutex (held across co_await, FIFO),
// a one-shot event, and a multi-producer channel. All are thread-safe and
// every wait honours Asio cancellation (it ends with operation_aborted).
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"

namespace j8::async {

namespace asio = boost::asio;

// Takes `m`, spinning a little before sleeping on it. For locks held a few
// instructions at a time by several workers at once, where sleeping in the
// kernel and being woken costs far more than the wait.
void lock_spinning(std::mutex& m) noexcept;

// A std::mutex for state whose changes wake coroutines. A waiter woken while
// any WakeMutex is held on this thread is resumed only after the last one is
// released: resuming a coroutine, or destroying it when its executor has
// stopped, runs its teardown, which may take the very lock being held.
class WakeMutex {
 public:
  void lock();
  void unlock();

 private:
  std::mutex m_;
};

// While one lives on this thread, the tasks it wakes start on another
// worker at once rather than on this thread once its turn ends: for a
// producer that goes on producing after the wake (a pipe's writer), so that
// the consumer runs beside it instead of after it. Costs an idle worker's
// wake-up per wake.
class ForkWakes {
 public:
  ForkWakes();
  ~ForkWakes();
  ForkWakes(const ForkWakes&) = delete;
  ForkWakes& operator=(const ForkWakes&) = delete;
};

namespace detail {

struct Waiter;
struct WaitListImpl;

// FIFO of parked coroutines. The owner keeps its own state under mutex()
// too, so "check state, else enqueue" is atomic against wakers.
// Destroying the list resumes the remaining waiters with operation_aborted.
class WaitList {
 public:
  using Ticket = std::shared_ptr<Waiter>;
  WaitList();
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  WakeMutex& mutex() const;
  // With mutex() held. Then release the lock and co_await wait(ticket).
  Ticket enqueue();
  // Suspends until the ticket is woken; throws operation_aborted when the
  // awaiting coroutine is cancelled before that.
  static asio::awaitable<void> wait(Ticket ticket);
  // With mutex() held; the woken resume once it is released. False when
  // nobody waits.
  bool wake_one();
  void wake_all();

 private:
  std::shared_ptr<WaitListImpl> impl_;
};

}  // namespace detail

// An async mutex. Ownership passes to waiters in the order they asked.
class Mutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(Mutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->unlock();
    }
    bool owns_lock() const { return m_ != nullptr; }

   private:
    Mutex* m_ = nullptr;
  };

  asio::awaitable<void> lock();
  bool try_lock();
  void unlock();
  // co_await m.scoped_lock() -> a guard that unlocks when it goes away.
  asio::awaitable<Guard> scoped_lock();

 private:
  detail::WaitList waiters_;
  bool locked_ = false;
};

// Set once; every wait, before or after, completes. For "wait until
// signalled" such as a decision arriving.
class Event {
 public:
  void set();
  bool is_set() const;
  asio::awaitable<void> wait();

 private:
  detail::WaitList waiters_;
  bool set_ = false;
};

// Thrown by Channel::send on a closed channel.
class ChannelClosed : public j8::Error {
 public:
  ChannelClosed() : j8::Error("channel closed") {}
};

// Multi-producer, multi-consumer queue, FIFO. capacity 0 = unbounded.
template <class T>
class Channel {
 public:
  explicit Channel(std::size_t capacity = 0) : capacity_(capacity) {}

  // False when full or closed.
  bool try_send(T value) {
    std::lock_guard lock(receivers_.mutex());
    if (closed_ || full()) return false;
    items_.push_back(std::move(value));
    receivers_.wake_one();
    return true;
  }

  // Waits while the channel is full; throws ChannelClosed once closed.
  asio::awaitable<void> send(T value) {
    for (;;) {
      detail::WaitList::Ticket ticket;
      {
        std::lock_guard lock(receivers_.mutex());
        if (closed_) throw ChannelClosed();
        if (!full()) {
          items_.push_back(std::move(value));
          receivers_.wake_one();
          co_return;
        }
        std::lock_guard senders_lock(senders_.mutex());
        ticket = senders_.enqueue();
      }
      co_await detail::WaitList::wait(std::move(ticket));
    }
  }

  std::optional<T> try_receive() {
    std::lock_guard lock(receivers_.mutex());
    return pop();
  }

  // The next item; nullopt once the channel is closed and drained.
  asio::awaitable<std::optional<T>> receive() {
    for (;;) {
      detail::WaitList::Ticket ticket;
      {
        std::lock_guard lock(receivers_.mutex());
        if (auto v = pop()) co_return v;
        if (closed_) co_return std::nullopt;
        ticket = receivers_.enqueue();
      }
      co_await detail::WaitList::wait(std::move(ticket));
    }
  }

  // Items already queued can still be received.
  void close() {
    std::lock_guard lock(receivers_.mutex());
    closed_ = true;
    receivers_.wake_all();
    std::lock_guard senders_lock(senders_.mutex());
    senders_.wake_all();
  }

  std::size_t size() const {
    std::lock_guard lock(receivers_.mutex());
    return items_.size();
  }

 private:
  bool full() const { return capacity_ != 0 && items_.size() >= capacity_; }
  std::optional<T> pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> v(std::move(items_.front()));
    items_.pop_front();
    std::lock_guard senders_lock(senders_.mutex());
    senders_.wake_one();
    // A woken receiver that lost the race re-queues; pass the wake on.
    if (!items_.empty()) receivers_.wake_one();
    return v;
  }

  const std::size_t capacity_;
  // receivers_.mutex() guards items_ and closed_; senders_.mutex() is taken
  // inside it.
  detail::WaitList receivers_;
  detail::WaitList senders_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace j8::async

// A wake-up signal for one task that waits on several inputs: producers put
// their item in its queue, then call notify() (any thread); the task calls
// wait_until() on its strand, then looks at every input. A notification
// that arrives while the task is not waiting makes the next wait return at
// once. Shared by reference counting.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/async/sync.hpp"

namespace j8::async {

class Waker : public std::enable_shared_from_this<Waker> {
 public:
  // `strand` must be the executor the waiting task runs on. With `exact`,
  // each wait arms the timer for its own deadline, for a task woken by its
  // inputs ahead of nearly every deadline, where the spurious wake-up would
  // be paid on each pass; the task waits on the timer itself, so that a
  // deadline resumes it in the timer's own completion instead of one
  // hand-over later (an extra reactor poll per deadline).
  static std::shared_ptr<Waker> create(boost::asio::any_io_executor strand, bool exact = false);
  void notify();
  // Returns on a notification, at the deadline, or spuriously.
  boost::asio::awaitable<void> wait_until(std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  using TimePoint = std::chrono::steady_clock::time_point;
  Waker(boost::asio::any_io_executor strand, bool exact);
  void arm(TimePoint at);
  boost::asio::awaitable<void> wait_exact(std::optional<TimePoint> deadline);
  // A notification resumes the parked task with one hand-over; the timer
  // serves deadlines only and stays armed across waits (an earlier one
  // re-arms it, a later one waits for it to fire: a spurious wake-up).
  detail::WaitList waiters_;  // its mutex guards pending_
  bool pending_ = false;
  // Exact mode: the task waits on the timer, and a notification cancels
  // it on the strand (one cancel in flight at a time).
  bool waiting_ = false;
  bool cancelling_ = false;
  const bool exact_;
  boost::asio::steady_timer timer_;  // strand only
  std::optional<TimePoint> armed_;   // strand only
};

// A strand whose turns, once it has run, go on the thread that ran it: the
// next turn is queued as a continuation of the last one instead of waking
// an idle worker thread for each, so that a busy loop's hand-overs stay on
// one thread. Other strands and the socket completions spread the work.
boost::asio::any_io_executor continuation_strand(boost::asio::any_io_executor ex);

// `ex` itself when it is a strand already, else a new continuation_strand
// on it: tasks that hand work to each other all the time (a session's
// driver, multiplexer and stream bridges) share the strand their owner
// made, so that a hand-over between them is a queue operation on one
// thread rather than the wake-up of another.
boost::asio::any_io_executor own_strand(boost::asio::any_io_executor ex);

}  // namespace j8::async

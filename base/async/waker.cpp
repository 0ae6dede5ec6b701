/*
 * A Waker parks its task in one of two ways. Normally the task waits on a ticket from waiters_,
 * and the timer's handler calls notify() when a deadline passes. In exact mode it waits on the
 * timer itself, and notify() posts a cancel of that timer to the strand. In both, pending_ carries
 * a notification that finds nobody parked over to the next wait, which consumes it.
 */
#include "base/async/waker.hpp"

#include <mutex>

#include <boost/asio/execution/relationship.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace j8::async {

namespace asio = boost::asio;
using detail::WaitList;

std::shared_ptr<Waker> Waker::create(asio::any_io_executor strand, bool exact) {
  return std::shared_ptr<Waker>(new Waker(std::move(strand), exact));
}

Waker::Waker(asio::any_io_executor strand, bool exact) : exact_(exact), timer_(strand) {}

void Waker::notify() {
  std::lock_guard lock(waiters_.mutex());
  pending_ = true;
  if (!exact_) {
    waiters_.wake_one();
    return;
  }
  // With nobody waiting, pending_ alone is enough; with a cancel already posted, that one serves
  // this notification too.
  if (!waiting_ || cancelling_) return;
  cancelling_ = true;
  asio::post(timer_.get_executor(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard lock(self->waiters_.mutex());
      // Cleared even when the wait has ended meanwhile, or later notifications would post no
      // cancel.
      self->cancelling_ = false;
      if (!self->waiting_) return;
    }
    self->timer_.cancel();
  });
}

void Waker::arm(TimePoint at) {
  armed_ = at;
  timer_.expires_at(at);
  timer_.async_wait([weak = weak_from_this(), at](boost::system::error_code ec) {
    if (ec) return;  // re-armed or gone
    auto self = weak.lock();
    if (!self) return;
    // A handler queued before a re-arm still arrives without an error; it must not erase the newer
    // deadline.
    if (self->armed_ == at) self->armed_.reset();
    self->notify();
  });
}

asio::awaitable<void> Waker::wait_exact(std::optional<TimePoint> deadline) {
  {
    std::lock_guard lock(waiters_.mutex());
    if (pending_) {
      pending_ = false;
      co_return;
    }
    // A notification from here on posts its cancel behind this turn of the
    // strand, so it finds the wait below started.
    waiting_ = true;
  }
  timer_.expires_at(deadline.value_or(TimePoint::max()));
  boost::system::error_code ec;
  // Expiry and a notification's cancel both end the wait through ec, so neither is thrown.
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(waiters_.mutex());
  waiting_ = false;
  pending_ = false;
}

asio::awaitable<void> Waker::wait_until(std::optional<TimePoint> deadline) {
  if (exact_) {
    auto waiting = wait_exact(deadline);
    co_await std::move(waiting);
    co_return;
  }
  {
    std::lock_guard lock(waiters_.mutex());
    if (pending_) {
      pending_ = false;
      co_return;
    }
  }
  // With the timer armed for 20 ms, a deadline of 50 ms leaves it alone: the task wakes at 20, and
  // its next wait arms 50.
  if (deadline && (!armed_ || *deadline < *armed_)) arm(*deadline);
  WaitList::Ticket ticket;
  {
    std::lock_guard lock(waiters_.mutex());
    // Checked again under the lock that covers enqueue(): a notification since the first check
    // found no ticket to wake and would otherwise be missed.
    if (pending_) {
      pending_ = false;
      co_return;
    }
    ticket = waiters_.enqueue();
  }
  try {
    co_await WaitList::wait(std::move(ticket));
  } catch (const boost::system::system_error&) {
    // Cancelled: the caller looks at its inputs as after any wake-up.
  }
  // Notifications up to here are covered by the caller's look at its inputs after this returns.
  std::lock_guard lock(waiters_.mutex());
  pending_ = false;
}

asio::any_io_executor continuation_strand(asio::any_io_executor ex) {
  return asio::make_strand(asio::prefer(ex, asio::execution::relationship.continuation));
}

asio::any_io_executor own_strand(asio::any_io_executor ex) {
  // target() matches this exact strand type only; a strand over another executor type gets wrapped
  // in a new one.
  if (ex.target<asio::strand<asio::any_io_executor>>() != nullptr) return ex;
  return continuation_strand(ex);
}

}  // namespace j8::async

#include "remote/shared/j8-connect/waker.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace j8::connect {

namespace asio = boost::asio;

std::shared_ptr<Waker> Waker::create(asio::any_io_executor strand) {
  return std::shared_ptr<Waker>(new Waker(std::move(strand)));
}

Waker::Waker(asio::any_io_executor strand) : strand_(strand), timer_(strand) {}

void Waker::notify() {
  std::lock_guard lock(m_);
  pending_ = true;
  if (waiting_ && !cancel_posted_) {
    cancel_posted_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->timer_.cancel(); });
  }
}

asio::awaitable<void> Waker::wait_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  {
    std::lock_guard lock(m_);
    if (pending_) {
      pending_ = false;
      co_return;
    }
    waiting_ = true;
  }
  if (deadline) {
    timer_.expires_at(*deadline);
  } else {
    timer_.expires_at(std::chrono::steady_clock::time_point::max());
  }
  boost::system::error_code ec;
  co_await timer_.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  std::lock_guard lock(m_);
  waiting_ = false;
  cancel_posted_ = false;
  pending_ = false;
}

}  // namespace j8::connect

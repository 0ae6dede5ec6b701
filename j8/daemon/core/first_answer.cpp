#include "j8/daemon/core/first_answer.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/waker.hpp"

namespace j8::daemon::core {

namespace asio = boost::asio;

std::shared_ptr<FirstAnswer> FirstAnswer::create(asio::any_io_executor strand) {
  return std::shared_ptr<FirstAnswer>(new FirstAnswer(async::Waker::create(std::move(strand))));
}

http::Handler FirstAnswer::wrap(http::Handler handler) {
  return [self = shared_from_this(), handler = std::move(handler)](http::Request& r) -> asio::awaitable<http::Response> {
    if (self->given_.load(std::memory_order_acquire)) return handler(r);
    return answer_first(self, handler, r);
  };
}

asio::awaitable<http::Response> FirstAnswer::answer_first(std::shared_ptr<FirstAnswer> self, http::Handler handler,
                                                          http::Request& r) {
  http::Response res = co_await handler(r);
  // Marked from the connection's executor once this turn of it ends, which
  // is when its write of the answer has gone to the socket.
  // (Named first: g++ 12 destroys a temporary beside a co_await twice.)
  auto here = co_await asio::this_coro::executor;
  asio::post(here, [self] { self->release(); });
  co_return res;
}

void FirstAnswer::release() {
  if (!given_.exchange(true, std::memory_order_acq_rel)) waker_->notify();
}

asio::awaitable<void> FirstAnswer::wait(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!given_.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline) {
    co_await waker_->wait_until(deadline);
  }
}

}  // namespace j8::daemon::core

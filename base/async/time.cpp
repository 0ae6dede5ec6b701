/*
 * The waits here are Asio steady timers on the calling coroutine's executor, so cancelling the
 * coroutine ends them through the timer's error. run_with_limit sets such a timer against a child
 * task: the timer's handler requests the cancel and await_child collects the outcome. A shared
 * flag then tells a limit that struck from a cancellation that came from elsewhere.
 */
#include "base/async/time.hpp"

#include <time.h>

#include <atomic>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"

namespace j8::async {

std::int64_t coarse_now_ms() {
  timespec t{};
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &t) != 0) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  // Both parts round down to whole milliseconds: 2 s and 3,999,999 ns give 2003.
  return static_cast<std::int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> until_cancelled() {
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

asio::awaitable<void> sleep_until(std::optional<std::chrono::steady_clock::time_point> deadline) {
  if (!deadline) co_return co_await until_cancelled();
  if (*deadline <= std::chrono::steady_clock::now()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, *deadline);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

asio::awaitable<bool> run_with_limit(Duration limit, asio::awaitable<void> inner) {
  const Executor ex = co_await asio::this_coro::executor;
  TaskHandle child = spawn_cancellable(ex, std::move(inner));
  // Shared with the handler, which may still be queued when this coroutine has finished.
  auto struck = std::make_shared<std::atomic<bool>>(false);
  asio::steady_timer timer(ex, limit);
  timer.async_wait([child, struck](boost::system::error_code ec) {
    // A child that has already ended is not marked as struck, so its own outcome stands.
    if (ec || child.done()) return;
    *struck = true;
    child.cancel();
  });
  std::exception_ptr failure = co_await await_child(child);
  timer.cancel();
  if (failure) {
    // Both tests are needed: a cancellation without the flag is the caller's, and another error
    // after the limit is a real failure.
    if (*struck && is_cancellation(failure)) co_return false;
    std::rethrow_exception(failure);
  }
  co_return true;
}

}  // namespace detail
}  // namespace j8::async

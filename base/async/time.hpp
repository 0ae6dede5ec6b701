// Timers: sleeping and running an awaitable with a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"

namespace j8::async {

namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

// The monotonic clock's coarse reading (CLOCK_MONOTONIC_COARSE), in ms: a
// tick of a few ms, for checks made on every request that need no finer
// one, at a fraction of the precise clock's cost. It never runs ahead of
// std::chrono::steady_clock.
std::int64_t coarse_now_ms();

// Cancellable: ends with operation_aborted when the task is cancelled.
asio::awaitable<void> sleep_for(Duration d);
// Completes only by cancellation (operation_aborted): the side of a race
// that has nothing to wait for.
asio::awaitable<void> until_cancelled();
// Until `deadline` (at once when it has passed); with none, until cancelled.
asio::awaitable<void> sleep_until(std::optional<std::chrono::steady_clock::time_point> deadline);

class TimedOut : public j8::Error {
 public:
  TimedOut() : j8::Error("timed out") {}
};

namespace detail {
// Runs `inner` as a child task; at the limit the child is cancelled. Always
// waits for the child to end, so state the child refers to stays valid.
// Returns false when the limit struck and the child ended by cancellation;
// the child's other failures are rethrown. Cancelling the caller cancels
// the child too.
asio::awaitable<bool> run_with_limit(Duration limit, asio::awaitable<void> inner);
}  // namespace detail

// The result of `a`, or nullopt when it did not complete within `limit`.
template <class T>
asio::awaitable<std::optional<T>> with_timeout(Duration limit, asio::awaitable<T> a) {
  std::optional<T> out;
  co_await detail::run_with_limit(
      limit, [](asio::awaitable<T> a, std::optional<T>& o) -> asio::awaitable<void> {
        o.emplace(co_await std::move(a));
      }(std::move(a), out));
  co_return out;
}

// True when `a` completed within `limit`.
inline asio::awaitable<bool> with_timeout(Duration limit, asio::awaitable<void> a) {
  bool completed = co_await detail::run_with_limit(limit, std::move(a));
  co_return completed;
}

// The result of `a`; throws TimedOut when it did not complete in time.
template <class T>
asio::awaitable<T> timeout_or_throw(Duration limit, asio::awaitable<T> a) {
  auto r = co_await with_timeout(limit, std::move(a));
  if (!r) throw TimedOut();
  co_return std::move(*r);
}

inline asio::awaitable<void> timeout_or_throw(Duration limit, asio::awaitable<void> a) {
  bool completed = co_await with_timeout(limit, std::move(a));
  if (!completed) throw TimedOut();
}

}  // namespace j8::async

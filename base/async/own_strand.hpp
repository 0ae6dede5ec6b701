// Boost.Asio's awaitable operators (a || b, a && b) start their branches on
// the executor of the coroutine that awaits them, and the branch that ends
// first cancels the others from its own completion. On the workers'
// executor (several threads, no strand) two branches can end at once on two
// threads: the cancellation then races the other branch's completion, which
// crashes or loses the cancellation handler's memory. A race awaited
// through on_own_strand runs its branches one at a time.
#pragma once

#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/waker.hpp"

namespace j8::async {

// Awaits `a` on the current strand, or on a strand of its own over the
// current executor when that is none. Its result, failure and the caller's
// cancellation pass through.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> a) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto strand = own_strand(ex);
  if (strand == ex) co_return co_await std::move(a);
  co_return co_await boost::asio::co_spawn(std::move(strand), std::move(a), boost::asio::use_awaitable);
}

}  // namespace j8::async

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
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace j8::async {

// Awaits `a` on a strand of its own over the current executor. Its result,
// failure and the caller's cancellation pass through.
template <class T>
boost::asio::awaitable<T> on_own_strand(boost::asio::awaitable<T> a) {
  auto ex = co_await boost::asio::this_coro::executor;
  co_return co_await boost::asio::co_spawn(boost::asio::make_strand(ex), std::move(a), boost::asio::use_awaitable);
}

}  // namespace j8::async

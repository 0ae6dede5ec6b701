#include "base/async/time.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"

namespace j8::async {

asio::awaitable<void> sleep_for(Duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

namespace detail {

namespace {
struct LimitState {
  explicit LimitState(const asio::any_io_executor& ex)
      : strand(asio::make_strand(ex)), timer(strand) {}
  asio::strand<asio::any_io_executor> strand;
  asio::steady_timer timer;           // used on the strand only
  asio::cancellation_signal signal;   // used on the strand only
  bool child_done = false;            // strand only
  bool limit_struck = false;          // strand only; read after `finished`
  std::exception_ptr failure;         // read after `finished`
  Event finished;
};

void cancel_child(const std::shared_ptr<LimitState>& st) {
  asio::post(st->strand, [st] {
    if (!st->child_done) st->signal.emit(asio::cancellation_type::terminal);
  });
}
}  // namespace

asio::awaitable<bool> run_with_limit(Duration limit, asio::awaitable<void> inner) {
  auto st = std::make_shared<LimitState>(co_await asio::this_coro::executor);
  asio::co_spawn(st->strand, std::move(inner),
                 asio::bind_cancellation_slot(
                     st->signal.slot(),
                     asio::bind_executor(st->strand, [st](std::exception_ptr e) {
                       st->child_done = true;
                       st->failure = e;
                       // The finishing coroutine still uses the signal's
                       // slot; keep `st` alive until it is fully gone.
                       asio::post(st->strand, [st] {});
                       st->timer.cancel();
                       st->finished.set();
                     })));
  asio::post(st->strand, [st, limit] {
    if (st->child_done) return;
    st->timer.expires_after(limit);
    st->timer.async_wait([st](boost::system::error_code ec) {
      if (ec || st->child_done) return;
      st->limit_struck = true;
      st->signal.emit(asio::cancellation_type::terminal);
    });
  });

  std::exception_ptr ours;
  try {
    co_await st->finished.wait();
  } catch (...) {
    ours = std::current_exception();
  }
  if (ours) {
    // We were cancelled: pass it on, and keep waiting, since the child may
    // refer to our caller's frame.
    cancel_child(st);
    co_await asio::this_coro::reset_cancellation_state(asio::disable_cancellation());
    co_await st->finished.wait();
    std::rethrow_exception(ours);
  }
  if (st->failure) {
    if (st->limit_struck && is_cancellation(st->failure)) co_return false;
    std::rethrow_exception(st->failure);
  }
  co_return true;
}

}  // namespace detail
}  // namespace j8::async

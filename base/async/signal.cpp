/*
 * Turns SIGINT and SIGTERM into an awaitable signal number, through an Asio signal_set kept behind
 * Impl.
 */
#include "base/async/signal.hpp"

#include <csignal>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace j8::async {

struct ShutdownSignal::Impl {
  explicit Impl(const asio::any_io_executor& ex) : set(ex, SIGINT, SIGTERM) {}
  asio::signal_set set;
};

ShutdownSignal::ShutdownSignal(const asio::any_io_executor& ex)
    : impl_(std::make_unique<Impl>(ex)) {}

// Defaulted here because unique_ptr can delete Impl only where its type is complete.
ShutdownSignal::~ShutdownSignal() = default;

asio::awaitable<int> ShutdownSignal::wait() {
  co_return co_await impl_->set.async_wait(asio::use_awaitable);
}

asio::awaitable<int> wait_for_shutdown_signal() {
  // Catching starts when this coroutine first runs, not when it is called.
  ShutdownSignal s(co_await asio::this_coro::executor);
  co_return co_await s.wait();
}

}  // namespace j8::async

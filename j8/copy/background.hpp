// A value computed by a task that runs beside the caller's work (the
// device's digest during a transfer). Dropped before it is awaited, the
// task is cancelled.
#pragma once

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "base/async/runtime.hpp"

namespace j8::copy {

template <class T>
class Background {
 public:
  static boost::asio::awaitable<Background> start(boost::asio::awaitable<T> work) {
    auto ex = co_await boost::asio::this_coro::executor;
    Background b;
    b.value_ = std::make_shared<std::optional<T>>();
    b.task_ = async::spawn_cancellable(
        ex, [](boost::asio::awaitable<T> w, std::shared_ptr<std::optional<T>> out) -> boost::asio::awaitable<void> {
          out->emplace(co_await std::move(w));
        }(std::move(work), b.value_));
    b.engaged_ = true;
    co_return b;
  }
  Background() = default;
  Background(Background&& o) noexcept
      : value_(std::move(o.value_)), task_(std::move(o.task_)), engaged_(std::exchange(o.engaged_, false)) {}
  Background& operator=(Background&&) = delete;
  ~Background() {
    if (engaged_) task_.cancel();
  }

  boost::asio::awaitable<T> get() {
    engaged_ = false;
    co_await task_.join();
    co_return std::move(**value_);
  }

 private:
  std::shared_ptr<std::optional<T>> value_;
  async::TaskHandle task_;
  bool engaged_ = false;
};

}  // namespace j8::copy

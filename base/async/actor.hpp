// An actor: one task that owns its state alone, on a strand of its own, and
// hears from the rest of the program only through the items posted to its
// queue. Here is the skeleton such loops share: the strand, the waker, the
// queue, the turns of the loop, work run beside it whose result comes back
// as an item, and a stop that waits a bounded time for the end.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"
#include "base/async/time.hpp"
#include "base/async/waker.hpp"

namespace j8::async {

// The loop's part, which the loop alone touches, on its strand:
//   void handle(Item item);  each item, in the order posted
//   std::optional<TimePoint> turn(TimePoint now);
//       after the items of a turn: the work that falls due by time; returns
//       when the next turn is due at the latest (nullopt: on the next item)
//   asio::awaitable<void> finish();  once, after the last turn
//
// Made with std::make_shared (or as the base of a class so made): the loop
// and the work beside it keep it alive. Every member may be called from any
// thread except those marked "strand only".
template <class Item>
class Actor : public std::enable_shared_from_this<Actor<Item>> {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;

  explicit Actor(Executor ex)
      : ex_(ex), strand_(continuation_strand(std::move(ex))), waker_(Waker::create(strand_)) {}
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;
  virtual ~Actor() = default;

  // The executor the actor was made on, for tasks beside the loop, and the
  // loop's strand, for tasks that hand it items all the time (a hand-over
  // is then a queue operation, not the wake-up of another thread).
  const Executor& executor() const { return ex_; }
  const Executor& strand() const { return strand_; }

  // Dropped once the loop has ended.
  void post(Item item) { send(Envelope{std::move(item)}); }
  // The loop handles the items posted before, then stops.
  void request_stop() { send(Envelope{std::nullopt}); }
  // One more turn, with no item.
  void wake() { waker_->notify(); }

  // Starts the loop on the strand. A failure thrown by the loop ends it, is
  // handed to `on_failure`, and counts as its end.
  template <class Loop>
  void start(std::shared_ptr<Loop> loop, std::function<void(const std::exception&)> on_failure) {
    boost::asio::co_spawn(strand_, run(this->shared_from_this(), std::move(loop), std::move(on_failure)),
                          boost::asio::detached);
  }

  // Strand only, from the loop: this turn is the last.
  void stop_loop() { stopping_ = true; }

  // Strand only, for a loop's finish(): waits for an item or the deadline
  // (or spuriously); takes the next item queued (requests to stop skipped).
  asio::awaitable<void> wait_until(std::optional<TimePoint> deadline) {
    co_await waker_->wait_until(deadline);
  }
  std::optional<Item> take() {
    while (auto e = items_.try_receive()) {
      if (e->item) return std::move(e->item);
    }
    return std::nullopt;
  }

  // Runs `work` beside the loop, on executor(), and posts to_item(result)
  // when it is done. A failure of `work` goes to the task failure handler.
  template <class R, class ToItem>
  void post_result(asio::awaitable<R> work, ToItem to_item) {
    spawn(ex_, deliver(this->shared_from_this(), std::move(work), std::move(to_item)));
  }

  // Asks the loop to stop and waits at most `grace` for its end. True when
  // it ended in time.
  asio::awaitable<bool> stop(Duration grace) {
    auto self = this->shared_from_this();
    self->request_stop();
    auto end = self->ended_.wait();
    bool ended = co_await with_timeout(grace, std::move(end));
    co_return ended;
  }
  bool ended() const { return ended_.is_set(); }

 private:
  struct Envelope {
    std::optional<Item> item;  // none: stop
  };

  void send(Envelope e) {
    if (items_.try_send(std::move(e))) waker_->notify();
  }

  template <class Loop>
  static asio::awaitable<void> run(std::shared_ptr<Actor> self, std::shared_ptr<Loop> loop,
                                   std::function<void(const std::exception&)> on_failure) {
    try {
      co_await self->turns(*loop);
    } catch (const std::exception& e) {
      if (on_failure) on_failure(e);
    }
    self->items_.close();
    self->ended_.set();
  }

  template <class Loop>
  asio::awaitable<void> turns(Loop& loop) {
    for (;;) {
      // The items queued so far; those posted meanwhile wait for the next
      // turn, so that the work due by time is never starved.
      for (std::size_t n = items_.size(); n > 0 && !stopping_; --n) {
        auto e = items_.try_receive();
        if (!e) break;
        if (!e->item) {
          stopping_ = true;
          break;
        }
        loop.handle(std::move(*e->item));
      }
      if (stopping_) break;
      std::optional<TimePoint> due = loop.turn(Clock::now());
      if (stopping_) break;
      co_await waker_->wait_until(due);
    }
    co_await loop.finish();
  }

  template <class R, class ToItem>
  static asio::awaitable<void> deliver(std::shared_ptr<Actor> self, asio::awaitable<R> work, ToItem to_item) {
    R result = co_await std::move(work);
    Item item = to_item(std::move(result));
    self->post(std::move(item));
  }

  const Executor ex_;
  const Executor strand_;
  const std::shared_ptr<Waker> waker_;
  Channel<Envelope> items_;  // unbounded: posting never waits
  Event ended_;
  bool stopping_ = false;  // strand only
};

}  // namespace j8::async

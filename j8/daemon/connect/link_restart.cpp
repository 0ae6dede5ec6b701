/*
 * Decides under the mutex whether a request restarts the links now or waits, then acts after
 * unlocking, so the callbacks may call back in. A waiting restart goes through options_.defer,
 * which is handed shared ownership of the object for the later deferred_due() call.
 */
#include "j8/daemon/connect/link_restart.hpp"

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"

namespace j8::daemon::connect {

std::shared_ptr<LinkRestarts> LinkRestarts::create(Options options) {
  if (!options.defer) {
    options.defer = [](std::shared_ptr<LinkRestarts> self, Clock::duration delay) {
      async::spawn(deferred_link_restart(std::move(self), delay));
    };
  }
  return std::shared_ptr<LinkRestarts>(new LinkRestarts(std::move(options)));
}

bool LinkRestarts::request() {
  const auto now = options_.now();
  std::optional<Clock::duration> defer_by;
  {
    std::lock_guard lock(mu_);
    if (last_ && now - *last_ < kWindow) {
      if (pending_) return false;
      pending_ = true;
      // A request 0.5 s after the last restart waits the remaining 1.5 s.
      defer_by = kWindow - (now - *last_);
    } else {
      last_ = now;
      ++count_;
    }
  }
  if (defer_by) {
    options_.defer(shared_from_this(), *defer_by);
    return false;
  }
  options_.restart();
  return true;
}

void LinkRestarts::deferred_due() {
  const auto now = options_.now();
  {
    std::lock_guard lock(mu_);
    // Cleared before the restart runs, so a request made during it sets up a new pending one
    // instead of being swallowed.
    pending_ = false;
    last_ = now;
    ++count_;
  }
  options_.restart();
}

std::uint64_t LinkRestarts::count() const {
  std::lock_guard lock(mu_);
  return count_;
}

bool LinkRestarts::pending() const {
  std::lock_guard lock(mu_);
  return pending_;
}

boost::asio::awaitable<void> deferred_link_restart(std::shared_ptr<LinkRestarts> restarts,
                                                   LinkRestarts::Clock::duration delay) {
  co_await async::sleep_for(delay);
  restarts->deferred_due();
}

}  // namespace j8::daemon::connect

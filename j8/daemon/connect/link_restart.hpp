// The connect links' restart after a network change, debounced: a burst of
// change notices (a network manager's hook, the address watcher) costs one
// restart at once and at most one more at the 2-second mark, not one each.
// Any thread may call request(); the restart itself runs outside the lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

namespace j8::daemon::connect {

class LinkRestarts : public std::enable_shared_from_this<LinkRestarts> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kWindow = std::chrono::seconds(2);

  struct Options {
    // Restarts the links (counts the change, tells the subscribers, closes
    // every open link); called with no lock held.
    std::function<void()> restart;
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Starts the delayed restart; by default deferred_link_restart on the
    // current runtime.
    std::function<void(std::shared_ptr<LinkRestarts>, Clock::duration)> defer;
  };

  static std::shared_ptr<LinkRestarts> create(Options options);

  // True when the links restarted at once; false when the request was
  // folded into the restart pending at the 2-second mark.
  bool request();
  // The delayed restart's step once its time has come.
  void deferred_due();

  std::uint64_t count() const;
  bool pending() const;

 private:
  explicit LinkRestarts(Options options) : options_(std::move(options)) {}

  Options options_;
  mutable std::mutex mu_;
  std::optional<Clock::time_point> last_;
  std::uint64_t count_ = 0;
  bool pending_ = false;
};

// Sleeps for `delay`, then restarts the links through `restarts`.
boost::asio::awaitable<void> deferred_link_restart(std::shared_ptr<LinkRestarts> restarts,
                                                   LinkRestarts::Clock::duration delay);

}  // namespace j8::daemon::connect

// One input for a task that waits on a text queue and a periodic timer at
// once. Racing a queue's receive against a timer loses the text whose
// receive completed in the same turn as the timer; here a pump and a
// ticker feed one queue that the task alone reads, so nothing is dropped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "base/async/runtime.hpp"
#include "base/async/sync.hpp"

namespace j8::daemon::clipboard {

// Cancels the task and waits for its end; its failure is dropped.
boost::asio::awaitable<void> cancel_and_join(async::TaskHandle task);

class TextsAndBeats {
 public:
  struct Beat {
    std::chrono::steady_clock::time_point at;
  };
  struct Closed {};
  using Next = std::variant<std::string, Beat, Closed>;

  // The first beat comes after `first`, each later one a `period` after the
  // previous beat was handled (done()), so late beats are delayed, never
  // bunched.
  TextsAndBeats(std::shared_ptr<async::Channel<std::string>> from, std::chrono::steady_clock::duration first,
                std::chrono::steady_clock::duration period);
  ~TextsAndBeats();

  // Starts the pump and the ticker on the caller's executor.
  boost::asio::awaitable<void> start();
  boost::asio::awaitable<Next> next();
  // After a beat has been handled.
  void done(Beat beat);
  // Ends the pump and the ticker and waits for them.
  boost::asio::awaitable<void> stop();

  struct Shared;  // shared with the pump and the ticker

 private:
  std::shared_ptr<Shared> s_;
  std::optional<async::TaskHandle> pump_, ticker_;
};

}  // namespace j8::daemon::clipboard

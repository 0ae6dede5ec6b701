// The connect loops' wake-up signal and strands are the async library's.
#pragma once

#include <memory>

#include "base/async/waker.hpp"

namespace j8::connect {

using j8::async::own_strand;
using j8::async::Waker;

// The strand of a connect loop: see continuation_strand.
inline boost::asio::any_io_executor connect_strand(boost::asio::any_io_executor ex) {
  return j8::async::continuation_strand(std::move(ex));
}

// While one lives on this thread, wake_soon() keeps each waker once and
// notifies it when the outermost goes: a task that hands several frames to
// another in one turn wakes it once, and that one finds them all. Lives
// only within a turn (never across a co_await).
class WakeBatch {
 public:
  WakeBatch();
  ~WakeBatch();
  WakeBatch(const WakeBatch&) = delete;
  WakeBatch& operator=(const WakeBatch&) = delete;
};

// `w` notified now, or at the end of this thread's WakeBatch.
void wake_soon(const std::shared_ptr<Waker>& w);

}  // namespace j8::connect

#include "remote/shared/j8-connect/waker.hpp"

#include <algorithm>
#include <vector>

#include "base/async/sync.hpp"

namespace j8::connect {

namespace {
thread_local int batches = 0;
thread_local std::vector<std::shared_ptr<Waker>> held;
}  // namespace

WakeBatch::WakeBatch() { ++batches; }

WakeBatch::~WakeBatch() {
  if (--batches > 0) return;
  // A notification may open a batch of its own: it starts from an empty list.
  std::vector<std::shared_ptr<Waker>> now;
  now.swap(held);
  // The woken (a transport's writer) starts on another worker, beside the
  // task that goes on making what it sends.
  j8::async::ForkWakes fork;
  for (auto& w : now) w->notify();
}

void wake_soon(const std::shared_ptr<Waker>& w) {
  if (!w) return;
  if (batches == 0) {
    w->notify();
    return;
  }
  if (std::find(held.begin(), held.end(), w) == held.end()) held.push_back(w);
}

}  // namespace j8::connect

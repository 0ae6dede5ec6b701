#include "remote/shared/j8-connect/waker.hpp"

#include <algorithm>
#include <vector>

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

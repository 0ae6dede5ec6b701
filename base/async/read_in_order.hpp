// Reading many files side by side while one thread takes the results in
// their order, as a single thread would have.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/async/helpers.hpp"

namespace j8::async {

// Runs `read(i)` for i in [0, n) on up to `threads` helper threads and
// hands each result to `take(i, result)` on the calling thread, in order, as
// soon as it and all before it are done; at most `ahead` results wait
// untaken. The helpers run at the caller's priority (see helpers.hpp). The
// caller reads the next one itself when no helper has begun it, so a helper
// slow to start only slows the work. The first exception of either side
// stops the rest and is rethrown. With fewer than two threads (or no helper
// to be had) the caller reads each itself.
template <class R, class Read, class Take>
void read_in_order(std::size_t n, Read read, Take take, std::size_t threads = 8, std::size_t ahead = 64) {
  const std::size_t workers =
      std::min<std::size_t>({n, threads, static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
  if (workers < 2) {
    for (std::size_t i = 0; i < n; ++i) take(i, read(i));
    return;
  }
  // Result i waits in slot i % room: no more than `ahead` wait at once, so
  // the room they take does not grow with n.
  const std::size_t room = std::max<std::size_t>(1, std::min(n, ahead));
  std::vector<std::optional<R>> done(room);
  std::mutex m;
  std::condition_variable cv;
  std::size_t next = 0, taken = 0;
  bool stop = false;
  // The failure of the lowest index wins: what comes before it is still
  // taken, as one thread reading in order would have.
  std::exception_ptr failed;
  std::size_t failed_at = n;
  auto fail = [&](std::size_t i) {
    std::lock_guard lock(m);
    if (i < failed_at) {
      failed = std::current_exception();
      failed_at = i;
    }
    stop = true;
    cv.notify_all();
  };
  auto work = [&] {
    for (;;) {
      std::size_t i = 0;
      {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return stop || next >= n || next < taken + ahead; });
        if (stop || next >= n) return;
        i = next++;
      }
      std::optional<R> r;
      try {
        r.emplace(read(i));
      } catch (...) {
        fail(i);
        return;
      }
      std::lock_guard lock(m);
      done[i % room] = std::move(r);
      cv.notify_all();
    }
  };
  HelperTeam team;  // after what the helpers use: joined before it goes
  std::size_t helpers = 0;
  while (helpers < workers && team.add(work)) ++helpers;
  if (helpers == 0) {
    for (std::size_t i = 0; i < n; ++i) take(i, read(i));
    return;
  }
  std::exception_ptr took_failed;
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<R> r;
    bool mine = false;
    {
      std::unique_lock lock(m);
      auto& slot = done[i % room];
      cv.wait(lock, [&] { return slot.has_value() || failed_at <= i || next <= i; });
      if (slot) {
        r = std::move(slot);
        slot.reset();
        taken = i + 1;
      } else if (failed_at <= i) {
        break;
      } else {
        next = i + 1;
        mine = true;
      }
    }
    if (mine) {
      try {
        r.emplace(read(i));
      } catch (...) {
        fail(i);
        break;
      }
      std::lock_guard lock(m);
      taken = i + 1;
    }
    cv.notify_all();
    try {
      take(i, std::move(*r));
    } catch (...) {
      took_failed = std::current_exception();
      break;
    }
  }
  {
    std::lock_guard lock(m);
    stop = true;
  }
  cv.notify_all();
  team.join();
  if (took_failed) std::rethrow_exception(took_failed);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace j8::async

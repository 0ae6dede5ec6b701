// Reading many files side by side while one thread takes the results in
// their order, as a single thread would have.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

namespace j8::async {

// Runs `read(i)` for i in [0, n) on up to `threads` threads of its own and
// hands each result to `take(i, result)` on the calling thread, in order, as
// soon as it and all before it are done; at most `ahead` results wait
// untaken. The threads are started by the caller, so they keep its priority.
// The first exception of either side stops the rest and is rethrown. With
// fewer than two threads (or none that start) the caller reads each itself.
template <class R, class Read, class Take>
void read_in_order(std::size_t n, Read read, Take take, std::size_t threads = 8, std::size_t ahead = 64) {
  const std::size_t workers =
      std::min<std::size_t>({n, threads, static_cast<std::size_t>(std::max(1u, std::thread::hardware_concurrency()))});
  std::vector<std::optional<R>> done(workers < 2 ? 0 : n);
  std::mutex m;
  std::condition_variable cv;
  std::size_t next = 0, taken = 0;
  bool stop = false;
  std::exception_ptr failed;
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
        std::lock_guard lock(m);
        if (!failed) failed = std::current_exception();
        stop = true;
        cv.notify_all();
        return;
      }
      std::lock_guard lock(m);
      done[i] = std::move(r);
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  if (workers >= 2) {
    pool.reserve(workers);
    for (std::size_t w = 0; w < workers; ++w) {
      try {
        pool.emplace_back(work);
      } catch (const std::system_error&) {
        break;
      }
    }
  }
  if (pool.empty()) {
    for (std::size_t i = 0; i < n; ++i) take(i, read(i));
    return;
  }
  std::exception_ptr took_failed;
  for (std::size_t i = 0; i < n; ++i) {
    std::optional<R> r;
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return done[i].has_value() || failed; });
      if (!done[i]) break;
      r = std::move(done[i]);
      done[i].reset();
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
  for (auto& t : pool) t.join();
  if (took_failed) std::rethrow_exception(took_failed);
  if (failed) std::rethrow_exception(failed);
}

}  // namespace j8::async

// One step done for every index of a range, in blocks taken by the caller
// and a few borrowed helpers beside it (see helpers.hpp).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>

#include "base/async/helpers.hpp"

namespace j8::async {

// Runs `step(i)` for every i in [0, n), blocks of `block` indexes at a time,
// on the calling thread and up to `threads - 1` helpers; returns when all are
// done. A range of one block stays on the caller. The first exception stops
// the blocks not yet begun and is rethrown.
template <class Step>
void for_blocks(std::size_t n, std::size_t block, std::size_t threads, Step step) {
  std::atomic<std::size_t> next{0};
  std::mutex failed_mutex;
  std::exception_ptr failed;
  auto run = [&] {
    try {
      for (std::size_t from; (from = next.fetch_add(block)) < n;) {
        for (std::size_t i = from; i < std::min(from + block, n); ++i) step(i);
      }
    } catch (...) {
      next.store(n);
      std::lock_guard lock(failed_mutex);
      if (!failed) failed = std::current_exception();
    }
  };
  const std::size_t blocks = (n + block - 1) / block;
  if (blocks < 2 || threads < 2) {
    run();
  } else {
    HelperTeam team;
    for (std::size_t k = 1; k < std::min(blocks, threads); ++k) {
      if (!team.add(run)) break;
    }
    run();
    team.join();
  }
  if (failed) std::rethrow_exception(failed);
}

}  // namespace j8::async

#include "base/async/select.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <thread>

namespace j8::async {

int select_ready(std::span<const bool> ready) {
  if (ready.empty()) return -1;
  // One generator per thread: no lock, and threads do not share a sequence.
  thread_local std::minstd_rand rng(static_cast<std::uint32_t>(
      std::chrono::steady_clock::now().time_since_epoch().count() ^
      std::hash<std::thread::id>{}(std::this_thread::get_id())));
  return select_ready_from(ready, rng() % ready.size());
}

}  // namespace j8::async

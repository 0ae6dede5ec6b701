// Picks one of several ready inputs of an actor loop. The scan starts at a
// random place each time, so an input that is always ready (a busy socket,
// a full queue) cannot starve the others: each ready input is as likely to
// be picked as any other.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <span>

namespace j8::async {

// The index of the first ready flag at or after `start` (wrapping round),
// or -1 when none is ready.
inline int select_ready_from(std::span<const bool> ready, std::size_t start) {
  const std::size_t n = ready.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::size_t k = (start + i) % n;
    if (ready[k]) return static_cast<int>(k);
  }
  return -1;
}

// The index of one ready flag, scanned from a random start, or -1 when none
// is ready. Cheap enough to call on every turn of a loop.
int select_ready(std::span<const bool> ready);
inline int select_ready(std::initializer_list<bool> ready) {
  return select_ready(std::span<const bool>(ready.begin(), ready.size()));
}

}  // namespace j8::async

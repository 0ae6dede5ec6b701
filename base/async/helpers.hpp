// Threads lent to one piece of work split over a few threads (a folder walk,
// reading many files side by side), taken from a process-wide set that keeps
// them parked between uses, so that such work does not start and end threads
// each time (costly where each thread's stack is mapped and unmapped).
// Each priority (nice value and I/O priority of the asking thread) has its
// own set: a helper runs at the priority of the thread that asked for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>

namespace j8::async {

class BlockingPool;

// A parked helper whose set has no work for this long ends its thread.
inline constexpr std::chrono::seconds kHelperKeepAlive{30};
// Threads per priority at most; work added beyond waits for one of them.
inline constexpr std::size_t kMostHelpers = 64;

// The helpers one piece of work borrows. join() (also run by the destructor)
// waits for the helpers that have started their work; a helper that had not
// started by then never runs it. The work's owner calls join() before what
// the work uses goes away. add() is thread-safe and may be called by the
// helpers themselves; join() is called by the owner only.
class HelperTeam {
 public:
  // Helpers from the set of the calling thread's priority.
  HelperTeam();
  // Helpers from `pool`, which must outlive the team's helpers.
  explicit HelperTeam(BlockingPool& pool);
  ~HelperTeam();
  HelperTeam(const HelperTeam&) = delete;
  HelperTeam& operator=(const HelperTeam&) = delete;

  // Runs `work` soon on a helper; false when no thread could be had (the
  // caller then does the work itself). `work` must not throw; it is
  // destroyed on the helper's thread, perhaps after join() returned.
  bool add(std::function<void()> work);
  void join();

 private:
  struct Gate;

  BlockingPool& pool_;
  std::shared_ptr<Gate> gate_;
};

// Runs `release` on the calling thread each time it ends a piece of work as
// a helper: a thread-local cache that a borrowed thread keeps (a buffer, a
// spare mapping) is given back when the thread parks, as it was when each
// piece of work had threads of its own that ended with it. Registered once
// per thread and function; a thread that is not a helper never runs it.
void release_when_parked(void (*release)());


// Lowers the calling thread's processor priority to `nice` (a thread may
// only lower its own, never raise it again), its scheduling class and its
// disk priority to idle: for a thread of its own whose work yields to the
// rest (a check or a clean-up whose outcome is only logged). Processes it
// starts inherit all three.
void lower_thread_priority(int nice);

namespace detail {
// For tests: every set's helpers end after `keep_alive` without work, from
// now on (those parked now included).
void set_helper_keep_alive(std::chrono::milliseconds keep_alive);
// The threads of every set, parked or working.
std::size_t helper_thread_count();
}  // namespace detail

}  // namespace j8::async

#include "base/async/helpers.hpp"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "base/async/free_memory.hpp"
#include "base/async/runtime.hpp"


namespace j8::async {

namespace {

constexpr int kIoprioWhoProcess = 1, kIoprioClassIdle = 3, kIoprioClassShift = 13;

// The calling thread's nice value and I/O priority: on Linux both belong to
// the thread, and a thread starts with its creator's.
std::pair<int, int> caller_priority() {
  errno = 0;
  int nice = ::getpriority(PRIO_PROCESS, 0);
  int io = static_cast<int>(::syscall(SYS_ioprio_get, kIoprioWhoProcess, 0));
  return {nice, io};
}

// Never destroyed: parked threads may still wait on them while the process
// exits.
struct Sets {
  std::mutex mu;
  std::map<std::pair<int, int>, BlockingPool*> pools;
  std::chrono::milliseconds keep_alive = kHelperKeepAlive;
};

Sets& sets();

// A child of fork() has none of the parent's threads: it starts with empty
// sets (the parent's pools are left alone, their locks may be held). The
// child may take no lock that another thread held at the fork, the
// allocator's among them: the map is made empty in place, its nodes left to
// the child's exec, not freed.
void lock_sets() { sets().mu.lock(); }
void unlock_sets() { sets().mu.unlock(); }
void forget_sets() {
  using Pools = decltype(Sets::pools);
  new (&sets().pools) Pools();
  sets().mu.unlock();
}

Sets& sets() {
  static auto* s = [] {
    auto* made = new Sets;
    ::pthread_atfork(lock_sets, unlock_sets, forget_sets);
    return made;
  }();
  return *s;
}

// The set's threads are started by the threads that add work to it, which
// have its priority, so they have it too.
BlockingPool& set_of_caller() {
  auto key = caller_priority();
  auto& s = sets();
  std::lock_guard lock(s.mu);
  auto& pool = s.pools[key];
  if (!pool) pool = new BlockingPool(kMostHelpers, s.keep_alive);
  return *pool;
}

// What the calling thread gives back each time it parks as a helper.
thread_local std::vector<void (*)()> park_releases;

}  // namespace

struct HelperTeam::Gate {
  std::mutex mu;
  std::condition_variable left;
  std::size_t inside = 0;
  bool closed = false;
};

HelperTeam::HelperTeam() : HelperTeam(set_of_caller()) {}

HelperTeam::HelperTeam(BlockingPool& pool) : pool_(pool), gate_(std::make_shared<Gate>()) {}

HelperTeam::~HelperTeam() { join(); }

void release_when_parked(void (*release)()) {
  if (std::find(park_releases.begin(), park_releases.end(), release) == park_releases.end())
    park_releases.push_back(release);
}

bool HelperTeam::add(std::function<void()> work) {
  try {
    pool_.submit([gate = gate_, work = std::move(work)]() mutable noexcept {
      {
        std::lock_guard lock(gate->mu);
        if (gate->closed) return;
        ++gate->inside;
      }
      work();
      work = nullptr;  // what it holds goes while the owner still waits
      for (auto release : park_releases) release();
      // A helper's work is a whole worker's share (a pass's file reads, an
      // archive's files): what it freed would stay with the parked thread.
      give_back_free_memory();
      std::lock_guard lock(gate->mu);
      if (--gate->inside == 0) gate->left.notify_all();
    });
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

void HelperTeam::join() {
  std::unique_lock lock(gate_->mu);
  gate_->closed = true;
  gate_->left.wait(lock, [&] { return gate_->inside == 0; });
}

void lower_thread_priority(int nice) {
  // On Linux all three belong to the calling thread alone. A thread already
  // lower stays where it is.
  if (nice > caller_priority().first) (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(::syscall(SYS_gettid)), nice);
  (void)::syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
  // Not the idle scheduling class: on busy processors a thread there waits
  // seconds for its turn, and when it waits holding a lock every thread
  // takes (the allocator's), the daemon's requests wait with it.
}

namespace detail {

void set_helper_keep_alive(std::chrono::milliseconds keep_alive) {
  auto& s = sets();
  std::lock_guard lock(s.mu);
  s.keep_alive = keep_alive;
  for (auto& [key, pool] : s.pools) pool->set_keep_alive(keep_alive);
}

std::size_t helper_thread_count() {
  auto& s = sets();
  std::lock_guard lock(s.mu);
  std::size_t n = 0;
  for (auto& [key, pool] : s.pools) n += pool->thread_count();
  return n;
}

}  // namespace detail

}  // namespace j8::async

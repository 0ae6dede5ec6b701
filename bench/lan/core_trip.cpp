// What a hand-over between two threads costs on this machine: the round trip
// of one cache line between each pair of the processors this program may run
// on, one thread held to each. A virtual machine may show one L3 cache and
// still have its processors on different dies of the host, where the same
// line travels several times as long; the road's two session threads pay
// that on every hand-over, a proxy of one thread a side does not.
// Prints one line: the median round trip over the pairs, how many pairs there
// were and how many were under 200 ns.
// Usage: j8_bench_core_trip [round trips per pair, default 20000]
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

bool hold_to(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  return pthread_setaffinity_np(pthread_self(), sizeof set, &set) == 0;
}

struct alignas(64) Line {
  std::atomic<long> turn{0};
};

// Nanoseconds per round trip between `a` and `b`, or a negative number when
// a thread could not be held to its processor.
double round_trip(int a, int b, long trips) {
  Line line;
  std::atomic<bool> held{true};
  std::thread other([&] {
    if (!hold_to(b)) {
      held = false;
      line.turn.store(-1);
      return;
    }
    for (long i = 0; i < trips; ++i) {
      long seen;
      while ((seen = line.turn.load(std::memory_order_acquire)) != 2 * i + 1) {
        if (seen == -1) return;
      }
      line.turn.store(2 * i + 2, std::memory_order_release);
    }
  });
  if (!hold_to(a)) held = false;
  // The first tenth is not timed: it waits for the other thread to start
  // and, in a virtual machine, for an idle processor to be run again.
  const long warm = trips / 10;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < trips && held; ++i) {
    if (i == warm) start = std::chrono::steady_clock::now();
    line.turn.store(2 * i + 1, std::memory_order_release);
    // `held`, not the line: this store may have overwritten the other
    // thread's -1.
    while (line.turn.load(std::memory_order_acquire) != 2 * i + 2 && held.load()) {
    }
  }
  const auto end = std::chrono::steady_clock::now();
  if (!held) line.turn.store(-1);
  other.join();
  if (!held) return -1;
  return std::chrono::duration<double, std::nano>(end - start).count() / static_cast<double>(trips - warm);
}

}  // namespace

int main(int argc, char** argv) {
  const long trips = argc > 1 ? std::atol(argv[1]) : 20'000;
  if (trips <= 0) {
    std::fprintf(stderr, "usage: %s [round trips per pair]\n", argv[0]);
    return 2;
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) {
    std::perror("sched_getaffinity");
    return 1;
  }
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  if (cpus.size() < 2) {
    std::printf("cross-core yardstick: fewer than two processors to measure\n");
    return 0;
  }
  std::vector<double> ns;
  for (std::size_t i = 0; i < cpus.size(); ++i)
    for (std::size_t j = i + 1; j < cpus.size(); ++j)
      if (double t = round_trip(cpus[i], cpus[j], trips); t >= 0) ns.push_back(t);
  if (ns.empty()) {
    std::printf("cross-core yardstick: no pair of processors could be measured\n");
    return 1;
  }
  std::sort(ns.begin(), ns.end());
  const double median = ns.size() % 2 ? ns[ns.size() / 2] : (ns[ns.size() / 2 - 1] + ns[ns.size() / 2]) / 2;
  const auto near = std::count_if(ns.begin(), ns.end(), [](double t) { return t < 200; });
  std::printf("cross-core yardstick: a cache line's round trip between two processors: median %.0f ns over %zu pairs, "
              "%ld of them under 200 ns\n",
              median, ns.size(), static_cast<long>(near));
  return 0;
}

// BLAKE3 of a 1 GiB file in the page cache: ours against b3sum (Rust) with
// one thread and with every core, measured in the same run. Prints the ratio
// b3sum time / our time for both.
//
//   j8_bench_blake3 [--file PATH] [benchmark flags]
// The file (default /tmp/j8-bench-blake3-1g.bin) is created when missing.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <thread>

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"

// POSIX leaves this declaration to the program. Passing it on gives b3sum the same environment as
// this process.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using j8::crypto::Bytes;

constexpr std::uint64_t kFileSize = 1ull << 30;
// A global because the benchmark functions receive only a State. main may replace it from --file,
// and must do so before anything reads it.
fs::path g_file = "/tmp/j8-bench-blake3-1g.bin";

void make_file_if_missing() {
  std::error_code ec;
  // On an error, such as a missing file, file_size returns the largest value of its type, which
  // never equals kFileSize. A file of any other size is written anew as well.
  if (fs::file_size(g_file, ec) == kFileSize) return;
  std::fprintf(stderr, "writing %s (1 GiB)...\n", g_file.c_str());
  // Written under another name in the same folder and renamed at the end, so an interrupted run
  // leaves no partial file under the real name.
  const fs::path tmp = g_file.string() + ".tmp";
  std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
  Bytes block(1 << 20);
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  // The block size must divide kFileSize and be a multiple of 8: here 1024 blocks of 1 MiB, each
  // filled by 131072 steps of 8 bytes. The shifts form a xorshift generator, whose state stays
  // nonzero from a nonzero start, and the fixed seed gives the same words on every run.
  for (std::uint64_t done = 0; done < kFileSize; done += block.size()) {
    for (std::size_t i = 0; i < block.size(); i += 8) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      std::memcpy(block.data() + i, &x, 8);
    }
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size()));
  }
  // Closing flushes the last buffered bytes, so the check has to follow it to catch a late write
  // error.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + tmp.string());
  fs::rename(tmp, g_file);
}

// Runs b3sum with its output discarded; returns its digest line only once,
// for the cross-check.
std::string run_b3sum(const std::vector<std::string>& extra, bool capture) {
  std::vector<std::string> args{"b3sum", "--no-names"};
  args.insert(args.end(), extra.begin(), extra.end());
  args.push_back(g_file.string());
  // The pointers lead into the strings of args, so args must be complete before this loop and
  // outlive the spawn. The list ends with a null pointer, as exec requires.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = 0;
  // Returns an error number instead of setting errno. The p variant searches PATH for b3sum.
  const int rc = posix_spawnp(&pid, "b3sum", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw std::runtime_error("cannot start b3sum");
  }
  std::string out;
  char buf[256];
  ssize_t n;
  // Reads to the end whether or not the output is kept, so the child cannot block on a full pipe.
  // The end comes only when every write end is closed, which is why the parent closes its own copy
  // first.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
    if (capture) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("b3sum failed");
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void BM_Ours_1Thread(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(j8::crypto::blake3_file(g_file, 1));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The time includes starting the process, draining its pipe and waiting for its exit.
void BM_B3sum_1Thread(benchmark::State& state) {
  for (auto _ : state) run_b3sum({"--num-threads", "1"}, false);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_Ours_AllCores(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(j8::crypto::blake3_file(g_file, 0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

void BM_B3sum_AllCores(benchmark::State& state) {
  for (auto _ : state) run_b3sum({}, false);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}

// The same hash over a buffer already in memory: the ceiling without I/O.
void BM_Ours_Memory(benchmark::State& state) {
  // Static, because the library may call this function several times while it settles the
  // iteration count; the 256 MiB are filled just once.
  static const Bytes data = [] {
    Bytes b(256 << 20);
    // Keeps bits 13 to 20 of the product: for i = 1, 2654435761 >> 13 is 324027, whose low byte is
    // 187.
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i * 2654435761u >> 13);
    return b;
  }();
  const auto threads = static_cast<unsigned>(state.range(0));
  for (auto _ : state)
    benchmark::DoNotOptimize(threads == 1 ? j8::crypto::blake3(data)
                                          : j8::crypto::blake3_parallel(data, threads));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}

// Real time is needed because the work runs in other threads or in a child process, whose CPU time
// the calling thread's clock would miss.
BENCHMARK(BM_Ours_1Thread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_B3sum_1Thread)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Ours_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_B3sum_AllCores)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_Ours_Memory)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

// Keeps the wall time per iteration of each benchmark for the ratios.
class Recorder : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // Aggregate rows are skipped. The key is the bare function name, without the suffixes that
    // MinTime and UseRealTime add, so print_ratio can look it up. A later run under the same name
    // replaces the earlier one.
    for (const auto& r : runs)
      if (r.run_type == Run::RT_Iteration) times[r.run_name.function_name] = r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

void print_ratio(const Recorder& rec, const char* label, const char* theirs, const char* ours) {
  const auto t = rec.times.find(theirs);
  const auto o = rec.times.find(ours);
  // A benchmark left out by a filter has no time, so its ratio is not printed.
  if (t == rec.times.end() || o == rec.times.end()) return;
  // The times are in milliseconds only because each benchmark is registered with that unit. 600 ms
  // against 300 ms prints 2.00; above 1 means ours is faster.
  std::printf("%-10s b3sum %.1f ms, ours %.1f ms: b3sum_time / our_time = %.2f\n", label,
              t->second, o->second, t->second / o->second);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string_view(argv[i]) == "--file") {
      g_file = argv[i + 1];
      // Shifts the later arguments down by two, including the closing null: with argc 5 and --file
      // at 1, entries 3, 4 and 5 move to 1, 2 and 3, and argc becomes 3. The benchmark library
      // then never sees the option.
      for (int j = i; j + 2 <= argc; ++j) argv[j] = argv[j + 2];
      argc -= 2;
      break;
    }
  make_file_if_missing();
  // Load the page cache and check that both compute the same digest.
  const std::string ours = j8::crypto::hex_encode(j8::crypto::blake3_file(g_file, 0));
  const std::string theirs = run_b3sum({}, true);
  std::printf("cores: %u\nours:  %s\nb3sum: %s\n", std::thread::hardware_concurrency(),
              ours.c_str(), theirs.c_str());
  // Times of two different results would not compare, so a mismatch ends the run before any
  // benchmark.
  if (ours != theirs) {
    std::fprintf(stderr, "digests differ\n");
    return 1;
  }

  benchmark::Initialize(&argc, argv);
  Recorder rec;
  benchmark::RunSpecifiedBenchmarks(&rec);
  benchmark::Shutdown();
  print_ratio(rec, "1 thread:", "BM_B3sum_1Thread", "BM_Ours_1Thread");
  print_ratio(rec, "all cores:", "BM_B3sum_AllCores", "BM_Ours_AllCores");
  return 0;
}

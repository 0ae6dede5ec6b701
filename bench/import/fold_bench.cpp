// The first pass's reading alone, on one thread: every transcript and
// rollout of a corpus (bench/import/gen.py) read line by line and folded
// as the import folds them, ROUNDS times (default 5), with the thread's
// CPU time of each round. No index, no other threads: the figure a busy
// machine sways least, to compare two builds of the readers.
// Usage: j8_bench_import_fold HOME [ROUNDS]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "remote/shared/j8-agentkit/src/readers/claude_cli.hpp"
#include "remote/shared/j8-agentkit/src/records/codex.hpp"
#include "remote/shared/j8-agentkit/src/safe_read.hpp"

namespace fs = std::filesystem;
namespace k = j8::agentkit;

namespace {

double thread_cpu_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

std::vector<fs::path> jsonl_below(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && it->path().extension() == ".jsonl") out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Lines and a digest of what the folds kept, so that nothing is folded away.
template <class Fold>
std::uint64_t read_all(const k::SafeReadSettings& s, const std::vector<fs::path>& files, Fold fold) {
  std::uint64_t sum = 0;
  for (const auto& p : files) {
    auto file = k::safe_open_lines(s, p);
    k::LineReader reader(file, 0);
    sum += fold(reader);
  }
  return sum;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s HOME [ROUNDS]\n", argv[0]);
    return 2;
  }
  const fs::path home = argv[1];
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto claude = jsonl_below(home / ".claude" / "projects");
  const auto codex = jsonl_below(home / ".codex" / "sessions");
  k::SafeReadSettings s;
  auto claude_fold = [](k::LineReader& r) {
    k::ClaudeAccum a;
    while (auto line = r.next_line_view()) k::fold_claude_record(a, line->first, false, true);
    return a.user_messages + a.assistant_messages + a.records + (a.first_prompt ? a.first_prompt->size() : 0);
  };
  auto codex_fold = [](k::LineReader& r) {
    k::RolloutSummary a;
    while (auto line = r.next_line_view()) a.add_line(line->first, true);
    return a.event_user_messages + a.assistant_messages + a.lines + (a.first_event_prompt ? a.first_event_prompt->size() : 0);
  };
  std::vector<double> c_ms, x_ms;
  std::uint64_t digest = 0;
  for (int i = 0; i < rounds; ++i) {
    double t0 = thread_cpu_ms();
    digest += read_all(s, claude, claude_fold);
    double t1 = thread_cpu_ms();
    digest += read_all(s, codex, codex_fold);
    double t2 = thread_cpu_ms();
    c_ms.push_back(t1 - t0);
    x_ms.push_back(t2 - t1);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("claude: %zu files, CPU ms per round: median %.0f min %.0f\n", claude.size(), median(c_ms),
              *std::min_element(c_ms.begin(), c_ms.end()));
  std::printf("codex: %zu files, CPU ms per round: median %.0f min %.0f\n", codex.size(), median(x_ms),
              *std::min_element(x_ms.begin(), x_ms.end()));
  std::printf("digest %llu\n", static_cast<unsigned long long>(digest));
  return 0;
}

// The pieces of a folder tree's answer on both ends of a copy, for a tree of
// 100 folders of 100 files: the walk, the answer written as JSON and the
// answer read back into entries.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/fs/tests/temp_dir.hpp"
#include "base/json/record.hpp"
#include "base/records/files.hpp"
#include "base/transfer/archive.hpp"

namespace {

const std::filesystem::path& tree() {
  static j8::fs::test::TempDir dir;
  static bool made = [] {
    for (int d = 0; d < 100; ++d) {
      auto folder = dir.path() / ("d" + std::to_string(d));
      std::filesystem::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        int fd = ::open((folder / ("f" + std::to_string(f))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
          std::string bytes(4096, 'x');
          (void)!::write(fd, bytes.data(), bytes.size());
          ::close(fd);
        }
      }
    }
    return true;
  }();
  (void)made;
  return dir.path();
}

j8::records::TreeAnswer answer() {
  auto w = j8::transfer::walk_folder(tree(), 100000, {});
  return {tree().string(), std::move(w.entries), w.skipped};
}

void BM_walk(benchmark::State& state) {
  const auto& root = tree();  // made before the timing starts
  for (auto _ : state) benchmark::DoNotOptimize(j8::transfer::walk_folder(root, 100000, {}));
}
BENCHMARK(BM_walk)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_write_answer(benchmark::State& state) {
  auto a = answer();
  for (auto _ : state) {
    std::string body;
    body.reserve(1 << 20);
    j8::json::Writer w(body, false);
    j8::json::detail::Io<j8::records::TreeAnswer>::write(w, a);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_write_answer)->Unit(benchmark::kMillisecond);

void BM_read_answer(benchmark::State& state) {
  std::string body = j8::json::to_json(answer());
  for (auto _ : state) benchmark::DoNotOptimize(j8::json::from_json<j8::records::TreeAnswer>(body));
}
BENCHMARK(BM_read_answer)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The pieces of a folder tree's answer on both ends of a copy, for a tree of
// 100 folders of 100 files: the walk, into entries and written as the
// answer's text; the answer written as JSON and read back into entries
// (each on one thread, and as the client reads it); and the walk of a small
// tree.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/fs/tests/temp_dir.hpp"
#include "base/json/record.hpp"
#include "base/records/files.hpp"
#include "base/transfer/archive.hpp"

namespace {

void make_tree(const std::filesystem::path& root, int folders, int files) {
  for (int d = 0; d < folders; ++d) {
    auto folder = root / ("d" + std::to_string(d));
    std::filesystem::create_directories(folder);
    for (int f = 0; f < files; ++f) {
      int fd = ::open((folder / ("f" + std::to_string(f))).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        std::string bytes(4096, 'x');
        (void)!::write(fd, bytes.data(), bytes.size());
        ::close(fd);
      }
    }
  }
}

const std::filesystem::path& tree() {
  static j8::fs::test::TempDir dir;
  static bool made = (make_tree(dir.path(), 100, 100), true);
  (void)made;
  return dir.path();
}

// 8 folders of 8 files: what a walk costs besides the listing shows.
const std::filesystem::path& small_tree() {
  static j8::fs::test::TempDir dir;
  static bool made = (make_tree(dir.path(), 8, 8), true);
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

void BM_walk_small(benchmark::State& state) {
  const auto& root = small_tree();
  for (auto _ : state) benchmark::DoNotOptimize(j8::transfer::walk_folder(root, 100000, {}));
}
BENCHMARK(BM_walk_small)->Unit(benchmark::kMicrosecond)->UseRealTime();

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

// Each entry written directly, on one thread.
void BM_write_answer_entries(benchmark::State& state) {
  auto a = answer();
  for (auto _ : state) {
    std::string body = j8::records::tree_answer_head(a.root);
    body.reserve(1 << 20);
    for (std::size_t i = 0; i < a.entries.size(); ++i) {
      if (i > 0) body += ',';
      j8::records::append_tree_entry(body, a.entries[i]);
    }
    j8::records::append_tree_answer_tail(body, a.skipped);
    benchmark::DoNotOptimize(body);
  }
}
BENCHMARK(BM_write_answer_entries)->Unit(benchmark::kMillisecond);

// The daemon's way: the walk's threads write the entries of the folders
// they list; against BM_walk.
void BM_walk_as_text(benchmark::State& state) {
  const auto& root = tree();
  for (auto _ : state) {
    std::string text = "{";
    j8::transfer::walk_folder_in_order(root, 100000, {}, [&](std::string_view piece) { text += piece; });
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_walk_as_text)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_read_answer(benchmark::State& state) {
  std::string body = j8::json::to_json(answer());
  for (auto _ : state) benchmark::DoNotOptimize(j8::json::from_json<j8::records::TreeAnswer>(body));
}
BENCHMARK(BM_read_answer)->Unit(benchmark::kMillisecond);

// The client's way: the entries in slices on helper threads, each read
// directly where it is in the daemon's own form.
void BM_read_answer_in_slices(benchmark::State& state) {
  std::string body = j8::json::to_json(answer());
  for (auto _ : state) benchmark::DoNotOptimize(j8::records::read_tree_answer(body));
}
BENCHMARK(BM_read_answer_in_slices)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

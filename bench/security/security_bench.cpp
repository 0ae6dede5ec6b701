// The checks every routed request runs: a protected-path check and
// PolicyStore::current, and the checked open of the files handlers. Each is
// reported per call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "j8/daemon/security/checked_path.hpp"
#include "j8/daemon/security/policy_store.hpp"
#include "j8/daemon/security/protected_paths.hpp"

namespace sec = j8::daemon::security;
namespace sfs = std::filesystem;

static void BM_ProtectedReadRefusal(benchmark::State& state) {
  auto pp = sec::ProtectedPaths::build(sfs::temp_directory_path() / "j8-bench-data");
  sfs::path path = sfs::temp_directory_path() / "j8-bench-work/project/src/main.cpp";
  for (auto _ : state) benchmark::DoNotOptimize(pp.read_refusal(path));
}
BENCHMARK(BM_ProtectedReadRefusal);

// What a files handler pays to open a file as checked: canonical form, read
// check and the O_NOFOLLOW walk, then the open itself.
static void BM_CheckedPathOpenRead(benchmark::State& state) {
  auto pp = sec::ProtectedPaths::build(sfs::temp_directory_path() / "j8-bench-data");
  sfs::path dir = sfs::temp_directory_path() / "j8-bench-work/project/src";
  sfs::create_directories(dir);
  { std::FILE* f = std::fopen((dir / "main.cpp").c_str(), "w"); std::fclose(f); }
  for (auto _ : state) {
    auto c = sec::CheckedPath::open(pp, false, dir / "main.cpp", sec::CheckedUse::read);
    benchmark::DoNotOptimize(c.open_file(O_RDONLY).get());
  }
}
BENCHMARK(BM_CheckedPathOpenRead);

static void BM_PolicyStoreCurrent(benchmark::State& state) {
  char tmpl[] = "/tmp/j8-bench-XXXXXX";
  sfs::path dir = ::mkdtemp(tmpl);
  auto key = std::make_shared<sec::StateIntegrity>();
  auto store = sec::PolicyStore::load(dir / "policy.json", key);
  for (int i = 0; i < 50; ++i) store->update([&](sec::Policy& p) { p.remember_allow("node" + std::to_string(i), sec::Scope::run); });
  for (auto _ : state) benchmark::DoNotOptimize(store->current());
  sfs::remove_all(dir);
}
BENCHMARK(BM_PolicyStoreCurrent)->Threads(1)->Threads(4);

BENCHMARK_MAIN();

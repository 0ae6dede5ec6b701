// The checks every routed request runs: a protected-path check and
// PolicyStore::current, and the checked open of the files handlers. Each is
// reported per call.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "j8/daemon/files/paths.hpp"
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

// What a files handler pays to open a file as checked: the open, the
// descriptor's final path and the read check of it.
static void BM_CheckedOpenRead(benchmark::State& state) {
  auto pp = sec::ProtectedPaths::build(sfs::temp_directory_path() / "j8-bench-data");
  sfs::path dir = sfs::temp_directory_path() / "j8-bench-work/project/src";
  sfs::create_directories(dir);
  { std::FILE* f = std::fopen((dir / "main.cpp").c_str(), "w"); std::fclose(f); }
  for (auto _ : state) {
    auto opened = j8::daemon::files::open_and_verify_now(dir / "main.cpp", pp, false);
    benchmark::DoNotOptimize(opened.fd.get());
  }
}
BENCHMARK(BM_CheckedOpenRead);

// The table of protected places, built once at every daemon start (on the
// path to its first answer), for this process's home.
static void BM_ProtectedPathsBuild(benchmark::State& state) {
  const sfs::path data = sfs::temp_directory_path() / "j8-bench-data";
  for (auto _ : state) benchmark::DoNotOptimize(sec::ProtectedPaths::build(data));
}
BENCHMARK(BM_ProtectedPathsBuild);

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

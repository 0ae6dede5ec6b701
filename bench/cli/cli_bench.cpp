// Parsing one command line as every run of `j8` does once: a line that names
// its command first sets up that command alone; help and failures build the
// whole command tree. It should stay far below a millisecond.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "j8/cli/cli.hpp"

namespace {

void parse_line(benchmark::State& state, std::vector<std::string> argv) {
  for (auto _ : state) {
    auto outcome = j8::cli::parse_cli(argv);
    benchmark::DoNotOptimize(outcome);
  }
}

void BM_BuildTree(benchmark::State& state) {
  for (auto _ : state) {
    auto root = j8::cli::Cli::root_command();
    benchmark::DoNotOptimize(root);
  }
}
BENCHMARK(BM_BuildTree)->Unit(benchmark::kMicrosecond);

BENCHMARK_CAPTURE(parse_line, devices_json, {"j8", "devices", "--json", "--all"})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parse_line, daemon_log_file, {"j8", "daemon", "--log-file", "/var/log/j8d.log", "--connect-only"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parse_line, cp_folder, {"j8", "cp", "--no-progress", "/home/me/src", "mac:~/backup/"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parse_line, unknown_option, {"j8", "devices", "--nope"})->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(parse_line, root_help, {"j8", "--help"})->Unit(benchmark::kMicrosecond);

}  // namespace

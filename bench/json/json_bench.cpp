// Reading a 30 MiB body as records against boost::json::parse of the same
// bytes, in one run. Target: records at least half as fast as the parse.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json/record.hpp"

namespace {

enum class Kind { file, dir, link };

// One member for each shape the reader and writer have to handle: text, wide and narrow integers,
// a float, a flag, a list, an optional, an enum and a pair.
struct Row {
  std::string id;
  std::string path;
  std::uint64_t size = 0;
  __int128 mtime_ns = 0;
  double score = 0;
  bool hidden = false;
  std::vector<std::string> tags;
  std::optional<std::string> note;
  Kind kind = Kind::file;
  std::pair<std::uint32_t, std::uint32_t> range{0, 0};
};

}  // namespace

// The specializations sit outside the unnamed namespace, which is closed above and reopened below,
// because they belong to j8::json. They must come before the first to_json or from_json of a Row.
template <>
struct j8::json::Enum<Kind> {
  static constexpr std::string_view name = "Kind";
  static constexpr auto values =
      std::array{spelling(Kind::file, "file"), spelling(Kind::dir, "dir"), spelling(Kind::link, "link")};
};
template <>
struct j8::json::Record<Row> {
  static constexpr std::string_view name = "Row";
  static constexpr auto members = std::make_tuple(
      field("id", &Row::id), field("path", &Row::path), field("size", &Row::size), field("mtime_ns", &Row::mtime_ns),
      field("score", &Row::score), field("hidden", &Row::hidden, skip_false, defaulted),
      field("tags", &Row::tags, skip_empty, defaulted), field("note", &Row::note, skip_none),
      field("kind", &Row::kind), field("range", &Row::range));
};

namespace {

// Built on the first call and kept, so that the benchmarks here all work on the same bytes.
const std::string& body() {
  static const std::string text = [] {
    std::vector<Row> rows;
    std::size_t bytes = 0;
    // The shift binds before the comparison, so the limit is 30 * 1048576 = 31457280 bytes. Rows
    // are added until their summed sizes reach it, which puts the body slightly above 30 MiB.
    for (std::uint32_t i = 0; bytes < 30u << 20; ++i) {
      Row r;
      // The product wraps at 32 bits. The factor is odd, so different values of i still give
      // different ids: 1 gives row-2654435761, 2 gives row-1013904226.
      r.id = "row-" + std::to_string(i * 2654435761u);
      // The quotes in the name force escapes into every path, so no reader can take these strings
      // as one plain run.
      r.path = "/home/user/projects/j8/src/module_" + std::to_string(i % 97) + "/file \"" + std::to_string(i) + "\".cpp";
      r.size = i * 4099ull;
      r.mtime_ns = static_cast<__int128>(1700000000000000000ll) + i;
      r.score = i * 0.37;
      // The remainders vary which members are filled. Row 4 is not hidden, has no tags and no
      // note, and is a dir; row 5 has tags and a note and is a link.
      r.hidden = i % 3 == 0;
      if (i % 2) r.tags = {"alpha", "beta", "gamma/delta"};
      if (i % 5 == 0) r.note = "note with \\ escapes \n and ünïcode";
      r.kind = static_cast<Kind>(i % 3);
      r.range = {i, i + 1000};
      // Each row is written once just to learn its size; the 1 stands for the comma between rows.
      bytes += j8::json::to_json(r).size() + 1;
      rows.push_back(std::move(r));
    }
    return j8::json::to_json(rows);
  }();
  return text;
}

void BM_BoostParse(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    // The value lives inside the loop, so freeing it is part of the measured time, as it is for
    // the rows in BM_RecordRead.
    boost::json::value v = boost::json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RecordRead(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    auto rows = j8::json::from_json<std::vector<Row>>(text);
    benchmark::DoNotOptimize(rows);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_FreeValueRead(benchmark::State& state) {
  const std::string& text = body();
  for (auto _ : state) {
    // Gives the same value type as BM_BoostParse, so the two differ in the reader and not in what
    // is built.
    boost::json::value v = j8::json::parse_value(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_RecordWrite(benchmark::State& state) {
  // The rows are read once before the loop, so only the writing is timed.
  auto rows = j8::json::from_json<std::vector<Row>>(body());
  for (auto _ : state) {
    std::string out = j8::json::to_json(rows);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body().size()));
}

BENCHMARK(BM_BoostParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FreeValueRead)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordWrite)->Unit(benchmark::kMillisecond);

// Keeps the time per iteration of each benchmark for the ratio line.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> seconds;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      // Turns the total into seconds per iteration: 2 s over 40 iterations is stored as 0.05. The
      // check avoids a division by zero, and a later run of the same name replaces the earlier
      // one.
      if (r.iterations > 0) seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // This first call of body() also builds the text, before any benchmark starts its clock.
  std::printf("body: %.1f MiB\n", static_cast<double>(body().size()) / (1 << 20));
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // A benchmark that did not run, for instance because of a filter, has no entry; operator[] then
  // gives 0 and the ratio line is left out.
  auto boost_s = reporter.seconds["BM_BoostParse"];
  auto record_s = reporter.seconds["BM_RecordRead"];
  if (boost_s > 0 && record_s > 0) {
    // Both read the same bytes, so the ratio of speeds is the inverse ratio of times: 0.2 s for
    // Boost and 0.3 s for the records give 0.67, which meets the target.
    double ratio = boost_s / record_s;
    std::printf("record read speed / boost::json::parse speed: %.2f (target >= 0.5): %s\n", ratio,
                ratio >= 0.5 ? "met" : "NOT met");
  }
  benchmark::Shutdown();
  return 0;
}

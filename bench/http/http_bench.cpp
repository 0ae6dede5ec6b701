// route_lookup must not allocate; reading a 36 MiB clipboard body must stay
// within twice the time of Boost.JSON parsing the same bytes.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "j8/daemon/http/bodies.hpp"
#include "j8/daemon/http/extract.hpp"
#include "j8/daemon/http/route_table.hpp"

namespace {
// The counter is process-wide, so it also sees allocations made by the benchmark library. Relaxed
// order is enough because no other data is published through it.
std::atomic<std::size_t> g_allocs{0};
}

// malloc may answer null for a size of 0, which would be taken for a failure here, so such a
// request asks for 1 byte.
void* operator new(std::size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Both forms of delete must end in free, since the replaced operator new takes its memory from
// malloc.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace h = j8::daemon::http;

static void BM_RouteLookup(benchmark::State& state) {
  // The last entry, a parameter path, a wildcard and a miss.
  const std::pair<h::Method, const char*> requests[] = {
      {h::Method::post, "/v1/kill"},
      {h::Method::get, "/v1/acp/sessions/abc/events"},
      {h::Method::get, "/v1/code/a/b/c"},
      {h::Method::get, "/v1/nothing/here"}};
  // Taken after the setup, so that allocations made before this point stay out of the figure.
  std::size_t before = g_allocs.load();
  std::size_t lookups = 0;
  for (auto _ : state) {
    for (auto [m, p] : requests) {
      benchmark::DoNotOptimize(h::route_lookup(m, p));
      // Counted by hand because one iteration makes four lookups; dividing by the iterations would
      // give four times the figure.
      ++lookups;
    }
  }
  state.counters["allocs_per_lookup"] =
      static_cast<double>(g_allocs.load() - before) / static_cast<double>(lookups);
}
BENCHMARK(BM_RouteLookup);

static const std::string& clipboard_body() {
  static const std::string body = [] {
    // 37748736 is 36 * 1024 * 1024. The 11 bytes taken off are the wrapper added below, 9 before
    // the text and 2 after it, so the whole body is exactly 36 MiB.
    std::string text(37748736 - 11, 'a');
    for (std::size_t i = 0; i < text.size(); i += 97) text[i] = 'Q';
    return R"({"text":")" + text + R"("})";
  }();
  return body;
}

static void BM_ClipboardPutBody(benchmark::State& state) {
  const auto& body = clipboard_body();
  for (auto _ : state) {
    auto b = h::read_json_body<h::ClipboardPutBody>(body);
    benchmark::DoNotOptimize(b.text->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ClipboardPutBody)->Unit(benchmark::kMillisecond);

static void BM_BoostJsonParse(benchmark::State& state) {
  const auto& body = clipboard_body();
  for (auto _ : state) {
    auto v = boost::json::parse(body);
    benchmark::DoNotOptimize(v.as_object().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_BoostJsonParse)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

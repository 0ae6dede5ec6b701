// Throughput of escape_untrusted on typical and hostile inputs. Each
// character should cost a constant number of steps whatever its script.
#include "base/text/escape.hpp"
#include "base/text/utf8.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

std::string repeat_to(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

void run(benchmark::State& state, const std::string& text) {
  for (auto _ : state) benchmark::DoNotOptimize(j8::text::escape_untrusted(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_Ascii(benchmark::State& s) { run(s, repeat_to("request from laptop: copy 3 files ", 1 << 16)); }
void BM_Cjk(benchmark::State& s) { run(s, repeat_to("日本語のテキスト한국어", 1 << 16)); }
void BM_Marks(benchmark::State& s) { run(s, repeat_to("e\u0301\u0301\u0301\u0301", 1 << 16)); }
void BM_Invisible(benchmark::State& s) { run(s, repeat_to("\u200b\u202e\U000E0041\t", 1 << 16)); }
void BM_Lossy(benchmark::State& s) {
  const std::string text = repeat_to("ab\xff\xe2\x82", 1 << 16);
  for (auto _ : s) benchmark::DoNotOptimize(j8::text::to_valid_utf8(text));
  s.SetBytesProcessed(static_cast<std::int64_t>(s.iterations() * text.size()));
}

BENCHMARK(BM_Ascii);
BENCHMARK(BM_Cjk);
BENCHMARK(BM_Marks);
BENCHMARK(BM_Invisible);
BENCHMARK(BM_Lossy);

}  // namespace

BENCHMARK_MAIN();

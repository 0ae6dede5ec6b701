// Record seal + open of 16 KiB payloads on one core (compare with
// `openssl speed -evp chacha20-poly1305 -bytes 16384`; run.sh does).
#include <benchmark/benchmark.h>

#include "remote/shared/j8-connect/record_layer.hpp"

using namespace j8::connect;

static void BM_RecordSealOpen16K(benchmark::State& state) {
  SessionKeys a;
  a.send_secret.fill(1);
  a.receive_secret.fill(2);
  a.resume_key.fill(3);
  SessionKeys b = a;
  std::swap(b.send_secret, b.receive_secret);
  const auto now = Clock::now();
  RecordSession sender(SessionRole::Client, "m", a, now);
  RecordSession receiver(SessionRole::Machine, "c", b, now);
  Bytes payload(16'384, 0x5a);
  for (auto _ : state) {
    // The session driver's calls: sealed into the kept copy, opened into
    // the session's buffer.
    ByteView msg = sender.seal_data_kept(payload, now);
    auto d = decode_channel_message(msg);
    auto r = receiver.open_record_view(std::get<RecordMsg>(d->body), now);
    benchmark::DoNotOptimize(r);
    sender.trim_acknowledged(sender.next_data_sequence());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16'384);
}
BENCHMARK(BM_RecordSealOpen16K)->MinTime(2.0);

BENCHMARK_MAIN();

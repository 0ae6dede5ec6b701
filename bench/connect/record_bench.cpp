// Record seal + open of 16 KiB payloads on one core, beside the loop
// `openssl speed -evp chacha20-poly1305 -bytes 16384` times (one update of
// 16 KiB on a context keyed once, no nonce, no tag), so that both run under
// the same load; record.sh gives the ratio per operation, and that of
// `openssl speed` itself.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>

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
BENCHMARK(BM_RecordSealOpen16K)->MinTime(1.0);

static void BM_OpensslSpeedLoop16K(benchmark::State& state) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const unsigned char key[32] = {1}, iv[12] = {2};
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, key, iv);
  Bytes buf(16'384, 0x5a);
  for (auto _ : state) {
    int len = 0;
    EVP_EncryptUpdate(ctx, buf.data(), &len, buf.data(), static_cast<int>(buf.size()));
    benchmark::DoNotOptimize(buf.data());
  }
  EVP_CIPHER_CTX_free(ctx);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16'384);
}
BENCHMARK(BM_OpensslSpeedLoop16K)->MinTime(1.0);

BENCHMARK_MAIN();

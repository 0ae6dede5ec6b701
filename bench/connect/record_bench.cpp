// Record seal + open of 16 KiB payloads on one core, beside the loop
// `openssl speed -evp chacha20-poly1305 -bytes 16384` times (one update of
// 16 KiB on a context keyed once, no nonce, no tag), so that both run under
// the same load; record.sh gives the ratio per operation, and that of
// `openssl speed` itself. Then the open alone of records that lie in a
// ring of 16 (a socket read's worth), written there by this core or by
// another one: what the hand-over of the bytes between two threads adds to
// the cipher's cost on the daemon's road.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <sched.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "remote/shared/j8-connect/record_layer.hpp"

using namespace j8::connect;

namespace {

// Both ends of one session, each keyed for the other.
struct KeyedPair {
  RecordSession sender, receiver;
  static SessionKeys keys(bool swapped) {
    SessionKeys k;
    k.send_secret.fill(1);
    k.receive_secret.fill(2);
    k.resume_key.fill(3);
    if (swapped) std::swap(k.send_secret, k.receive_secret);
    return k;
  }
  explicit KeyedPair(Instant now)
      : sender(SessionRole::Client, "m", keys(false), now), receiver(SessionRole::Machine, "c", keys(true), now) {}
};

}  // namespace

static void BM_RecordSealOpen16K(benchmark::State& state) {
  const auto now = Clock::now();
  KeyedPair pair(now);
  RecordSession& sender = pair.sender;
  RecordSession& receiver = pair.receiver;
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

namespace {

constexpr std::size_t kRing = 16;

// A sealed record into its slot of the ring, as a socket read puts it.
void seal_into(RecordSession& sender, const Bytes& payload, RawBytes& slot, Instant now) {
  ByteView msg = sender.seal_data_kept(payload, now);
  slot.resize(msg.size());
  std::memcpy(slot.data(), msg.data(), msg.size());
  sender.trim_acknowledged(sender.next_data_sequence());
}

// The open of the record in `slot`, timed alone (a record that fails to
// open throws); none when it did not give back the whole payload.
std::optional<double> timed_open(RecordSession& receiver, const RawBytes& slot, Instant now) {
  const auto t0 = std::chrono::steady_clock::now();
  auto d = decode_channel_message(slot);
  if (!d || !std::holds_alternative<RecordMsg>(d->body)) return std::nullopt;
  auto r = receiver.open_record_view(std::get<RecordMsg>(d->body), now);
  benchmark::DoNotOptimize(r);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (!r.payload || r.payload->size() != 16'384) return std::nullopt;
  return took;
}

// Two CPUs of `set`, or none.
std::optional<std::pair<int, int>> two_cpus(const cpu_set_t& set) {
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  if (cpus.size() < 2) return std::nullopt;
  return std::pair{cpus[0], cpus[1]};
}

void pin(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  ::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

}  // namespace

// Sealed by this thread into the ring, sixteen at a time, then opened.
static void BM_RecordOpenWrittenHere16K(benchmark::State& state) {
  const auto now = Clock::now();
  KeyedPair pair(now);
  Bytes payload(16'384, 0x5a);
  std::vector<RawBytes> ring(kRing);
  std::size_t next = kRing;
  for (auto _ : state) {
    if (next == kRing) {
      for (auto& slot : ring) seal_into(pair.sender, payload, slot, now);
      next = 0;
    }
    const auto took = timed_open(pair.receiver, ring[next++], now);
    if (!took) {
      state.SkipWithError("a record did not open");
      break;
    }
    state.SetIterationTime(*took);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16'384);
}
BENCHMARK(BM_RecordOpenWrittenHere16K)->UseManualTime()->MinTime(1.0);

// Sealed into the ring by a thread on another CPU, at most sixteen ahead,
// and opened here.
static void BM_RecordOpenWrittenByAnotherCore16K(benchmark::State& state) {
  cpu_set_t allowed;
  const auto cpus = ::sched_getaffinity(0, sizeof allowed, &allowed) == 0 ? two_cpus(allowed) : std::nullopt;
  if (!cpus) {
    state.SkipWithError("needs two CPUs");
    return;
  }
  pin(cpus->first);
  const auto now = Clock::now();
  KeyedPair pair(now);
  Bytes payload(16'384, 0x5a);
  std::vector<RawBytes> ring(kRing);
  std::atomic<std::uint64_t> written{0}, opened{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    pin(cpus->second);
    for (std::uint64_t i = 0; !stop.load(std::memory_order_relaxed); ++i) {
      while (i - opened.load(std::memory_order_acquire) >= kRing) {
        if (stop.load(std::memory_order_relaxed)) return;
      }
      seal_into(pair.sender, payload, ring[i % kRing], now);
      written.store(i + 1, std::memory_order_release);
    }
  });
  std::uint64_t i = 0;
  for (auto _ : state) {
    while (written.load(std::memory_order_acquire) <= i) {
    }
    const auto took = timed_open(pair.receiver, ring[i % kRing], now);
    if (!took) {
      state.SkipWithError("a record did not open");
      break;
    }
    state.SetIterationTime(*took);
    opened.store(++i, std::memory_order_release);
  }
  stop = true;
  writer.join();
  ::pthread_setaffinity_np(::pthread_self(), sizeof allowed, &allowed);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 16'384);
}
BENCHMARK(BM_RecordOpenWrittenByAnotherCore16K)->UseManualTime()->MinTime(1.0);

BENCHMARK_MAIN();

// Audit appends per second against raw appends of the same line bytes to the
// same disk, and the gate's decision time for requests that need no wait.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "base/async/runtime.hpp"
#include "j8/daemon/approvals/gate.hpp"
#include "j8/daemon/audit/chain.hpp"
#include "j8/daemon/audit/log.hpp"
#include "bench/audit/sample_record.hpp"

namespace audit = j8::daemon::audit;
namespace ap = j8::daemon::approvals;
namespace sfs = std::filesystem;
namespace asio = boost::asio;

static audit::AuditRecord sample() { return bench_audit_record(); }

// mkdtemp fills in the X's in the local array and returns a pointer to it; the path copies the
// characters before the array goes out of scope.
static sfs::path temp_dir() {
  char tmpl[] = "/tmp/j8-audit-bench-XXXXXX";
  return ::mkdtemp(tmpl);
}

static void BM_AuditAppend(benchmark::State& state) {
  auto dir = temp_dir();
  // Declared before the log, so the log is destroyed while the runtime still exists.
  j8::async::Runtime rt;
  auto log = audit::AuditLog::open(dir / "audit.log", audit::kAuditMaxBytes);
  auto r = sample();
  const std::int64_t batch = 1000;
  for (auto _ : state) {
    // The coroutine reads its captures through the temporary closure, which lives until the end of
    // this statement; block_on has to see the coroutine finish before then. One call covers 1000
    // records, which spreads its own cost thinly, and each write is awaited before the next
    // starts.
    rt.block_on([&]() -> asio::awaitable<void> {
      for (std::int64_t i = 0; i < batch; ++i) co_await log->write(r, false);
    }());
  }
  // Counts records, not batches, so the rate compares directly with BM_RawAppend: 5 iterations
  // report 5000 items.
  state.SetItemsProcessed(state.iterations() * batch);
  sfs::remove_all(dir);
}
BENCHMARK(BM_AuditAppend)->Unit(benchmark::kMillisecond);

// The same line bytes written with one write(2) each, no hashing or lock.
static void BM_RawAppend(benchmark::State& state) {
  auto dir = temp_dir();
  int fd = ::open((dir / "raw.log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  // The JSON and the hash are made once, before the timed loop, so that the loop holds nothing but
  // the writes. Every append repeats these same bytes.
  auto line = audit::audit_chain_line(j8::json::to_json(sample()), audit::kZeroHash, false).bytes;
  const std::int64_t batch = 1000;
  for (auto _ : state) {
    for (std::int64_t i = 0; i < batch; ++i) benchmark::DoNotOptimize(::write(fd, line.data(), line.size()));
  }
  state.SetItemsProcessed(state.iterations() * batch);
  ::close(fd);
  sfs::remove_all(dir);
}
BENCHMARK(BM_RawAppend)->Unit(benchmark::kMillisecond);

namespace {
// Answers allow to every caller and scope, so that the gate's own work is measured and no request
// waits for an approval.
class AllowPolicy : public ap::PolicySource {
 public:
  ap::Mode decide(std::string_view, j8::daemon::http::Scope) override { return ap::Mode::allow; }
  j8::daemon::http::ScopeCheck scope_refusal(std::string_view, j8::daemon::http::Scope, bool, bool) override {
    return j8::daemon::http::ScopeAllowed{};
  }
  bool has_overrides(std::string_view) override { return false; }
  std::uint64_t approval_timeout_s() override { return 120; }
  void remember_allow(std::string_view, j8::daemon::http::Scope) override {}
};
}  // namespace

static void BM_GateAllow(benchmark::State& state) {
  auto dir = temp_dir();
  ap::GateServices s;
  s.policy = std::make_shared<AllowPolicy>();
  // The folder is new, so no state.json exists yet when the switch is loaded.
  s.kill = ap::KillSwitch::load(dir / "state.json");
  s.queue = std::make_shared<ap::ApprovalQueue>();
  ap::Gate gate(std::move(s));
  j8::daemon::state::Caller c;
  c.node = "laptop";
  c.label = "laptop";
  // Looked up once, outside the timed loop; the route search is not part of the measured decision.
  const auto* route = j8::daemon::http::route_by_name("files_list");
  j8::async::Runtime rt;
  const std::int64_t batch = 1000;
  for (auto _ : state) {
    rt.block_on([&]() -> asio::awaitable<void> {
      for (std::int64_t i = 0; i < batch; ++i) {
        // Built afresh for each check because the call moves it away, so its construction is part
        // of the measured time.
        ap::GateInput in;
        in.path = "/v1/files/list";
        std::string tag = co_await gate.check(c, *route, std::move(in));
        benchmark::DoNotOptimize(tag);
      }
    }());
  }
  state.SetItemsProcessed(state.iterations() * batch);
  sfs::remove_all(dir);
}
BENCHMARK(BM_GateAllow)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();

// The account server's speed, in one run:
//   signed GET /v1/devices on an account with 100 devices, each request
//   signed by the client (before the round: the server's side alone is
//   measured), against GET /v1/info of a running j8 daemon with
//   the same client (target: ratio >= 0.3);
//   approvals per second of the store against sqlite3's own autocommit
//   inserts with the same WAL and synchronous settings.
// Each measurement also gives the server's CPU per request (the daemon's
// from /proc, the account server's as this process's less its clients').
// Usage: j8_bench_home <daemon port> [seconds per measurement] [daemon pid]
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/async/async.hpp"
#include "base/process/process.hpp"
#include "base/http/server.hpp"
#include "base/json/writer.hpp"
#include "remote/net/j8home/http/front.hpp"
#include "remote/net/j8home/tests/home_fixture.hpp"
#include "remote/net/j8home/tests/home_host.hpp"

namespace {

using namespace j8::home;
using testing::Account;
using testing::HttpConn;
using testing::signed_get_text;
using testing::TempDir;
using testing::TestDevice;
using Clock = std::chrono::steady_clock;

double cpu_seconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// User and system CPU seconds of process `pid` so far.
double process_cpu_seconds(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  // After the name: state is field 3; utime and stime are fields 14 and 15.
  for (int n = 3; n <= 15 && fields >> f; ++n)
    if (n >= 14) ticks += std::atof(f.c_str());
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Load {
  double rate = 0;         // requests per second
  std::size_t bytes = 0;   // body bytes of an answer
  double server_us = 0;    // server CPU per request, microseconds
};

// Requests per second of `make` (one request text per call) over `clients`
// connections for `seconds`, and the server's CPU per request: `server_cpu`
// gives the server's CPU seconds so far, or, when it is empty, the server
// runs in this process and its CPU is the process's less the clients'.
Load load(std::uint16_t port, int clients, double seconds, std::function<std::string(int)> make,
          std::function<double()> server_cpu = {}) {
  std::atomic<long> done{0};
  std::atomic<bool> failed{false};
  std::vector<double> client_cpu(clients, 0);
  std::size_t bytes = 0;
  auto until = Clock::now() + std::chrono::duration<double>(seconds);
  std::vector<std::thread> threads;
  const double cpu0 = server_cpu ? server_cpu() : cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  auto t0 = Clock::now();
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&, c] {
      const double mine = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
      HttpConn conn(port);
      while (Clock::now() < until) {
        if (conn.round(make(c)) != 200) {
          failed = true;
          break;
        }
        ++done;
      }
      client_cpu[c] = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - mine;
      if (c == 0) bytes = conn.last_length();
    });
  }
  for (auto& t : threads) t.join();
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  double cpu = (server_cpu ? server_cpu() : cpu_seconds(CLOCK_PROCESS_CPUTIME_ID)) - cpu0;
  if (!server_cpu)
    for (double c : client_cpu) cpu -= c;
  if (failed) std::fprintf(stderr, "a request failed\n");
  const double n = static_cast<double>(std::max(1L, done.load()));
  return {n / secs, bytes, cpu / n * 1e6};
}

std::string signed_get(const TestDevice& d, const std::string& account, std::int64_t ts) {
  return signed_get_text(d.sign("GET", "/v1/devices", "", account, ts));
}

bool join_all(Account& a, std::vector<TestDevice>& out, int n) {
  for (int i = 0; i < n; ++i) {
    out.emplace_back("Device " + std::to_string(i));
    auto r = a.join(out.back());
    if (r.status != 201) {
      std::fprintf(stderr, "join: %d %s\n", r.status, j8::json::write_compact(r.body).c_str());
      return false;
    }
  }
  return true;
}

bool approve_range(Account& a, std::vector<TestDevice>& devices, std::size_t from, std::size_t to) {
  for (std::size_t i = from; i < to; ++i) {
    auto r = a.approve(devices[i]);
    if (r.status != 200) {
      std::fprintf(stderr, "approve: %d %s\n", r.status, j8::json::write_compact(r.body).c_str());
      return false;
    }
  }
  return true;
}

double sqlite3_insert_rate(const std::filesystem::path& dir, int rows) {
  std::string script = "PRAGMA journal_mode=WAL;\nPRAGMA synchronous=FULL;\nCREATE TABLE t(id TEXT PRIMARY KEY, v TEXT);\n";
  for (int i = 0; i < rows; ++i)
    script += "INSERT INTO t VALUES('" + std::to_string(i) + "','approved');\n";
  j8::process::CaptureOptions o;
  o.stdin_data = script;
  auto t0 = Clock::now();
  auto r = j8::process::run_capture({"sqlite3", (dir / "plain.db").string()}, o);
  double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!r.status.success()) std::fprintf(stderr, "sqlite3: %s\n", r.err.c_str());
  return rows / secs;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <daemon port> [seconds] [daemon pid]\n", argv[0]);
    return 2;
  }
  const auto daemon_port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const double seconds = argc > 2 ? std::atof(argv[2]) : 5.0;
  const long daemon_pid = argc > 3 ? std::atol(argv[3]) : 0;
  TempDir dir;
  HomeOptions opt;
  opt.max_pending = 1'000;
  opt.max_devices = 100'000;
  opt.max_live_invites = 100'000;
  opt.max_invites_per_hour = 100'000;
  opt.redeems_per_ip = 100'000;
  opt.device_requests_per_min = 100'000'000;
  // The requests signed ahead of a round take a millisecond stamp each, so
  // the last of them run up to seconds ahead of the clock.
  opt.clock_skew_ms = 600'000;
  Account a;
  a.create(dir.path() / "home", opt);

  // The write rate: approvals of pending devices by one caller at a time
  // (a commit each); these 99 devices and the owner make the account that
  // GET /v1/devices lists.
  std::vector<TestDevice> devices;
  if (!join_all(a, devices, 99)) return 1;
  auto t0 = Clock::now();
  if (!approve_range(a, devices, 0, devices.size())) return 1;
  double approvals = devices.size() / std::chrono::duration<double>(Clock::now() - t0).count();
  // The same from four callers at once, on an account of its own: their
  // approvals share commits.
  Account other;
  other.create(dir.path() / "other", opt);
  std::vector<TestDevice> others;
  if (!join_all(other, others, 100)) return 1;
  t0 = Clock::now();
  {
    std::vector<std::thread> callers;
    for (std::size_t c = 0; c < 4; ++c)
      callers.emplace_back([&, c] { approve_range(other, others, c * 25, (c + 1) * 25); });
    for (auto& t : callers) t.join();
  }
  double grouped = others.size() / std::chrono::duration<double>(Clock::now() - t0).count();
  auto other_stats = other.store->group_stats();
  double inserts = sqlite3_insert_rate(dir.path(), 2000);

  j8::async::Runtime rt;
  j8::http::Server server(rt.executor(), home_router(a.store));
  auto port = server.listen("127.0.0.1", 0);
  j8::async::spawn(rt.executor(), server.run());

  const int clients = 4;
  std::vector<TestDevice*> signers;
  for (int c = 0; c < clients; ++c) signers.push_back(&devices[c]);
  std::vector<std::int64_t> last_ts(clients, 0);
  auto sign_next = [&](int c) {
    // A fresh time stamp (so a fresh signature) for every request.
    std::int64_t ts = std::max(unix_millis_now(), last_ts[c] + 1);
    last_ts[c] = ts;
    return signed_get(*signers[c], a.id, ts);
  };
  // The server's side alone: the requests of a round are signed before it
  // (their time stamps within the allowed skew), so the client's signing
  // does not share the machine with the server's checks. One that runs out
  // signs the rest as it goes.
  const std::size_t presigned = static_cast<std::size_t>(std::min(200'000.0, seconds * 12'000));
  std::vector<std::vector<std::string>> ready(clients);
  std::vector<std::size_t> used(clients, 0);
  auto presign = [&] {
    std::vector<std::thread> signing;
    for (int c = 0; c < clients; ++c) {
      signing.emplace_back([&, c] {
        ready[c].clear();
        used[c] = 0;
        for (std::size_t k = 0; k < presigned; ++k) ready[c].push_back(sign_next(c));
      });
    }
    for (auto& t : signing) t.join();
  };
  auto home = [&](int c) { return used[c] < ready[c].size() ? std::move(ready[c][used[c]++]) : sign_next(c); };
  auto info = [](int) { return std::string("GET /v1/info HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); };
  std::function<double()> daemon_cpu;
  if (daemon_pid > 0) daemon_cpu = [daemon_pid] { return process_cpu_seconds(daemon_pid); };
  std::vector<double> ratios;
  for (int round = 1; round <= 3; ++round) {
    presign();
    Load h = load(port, clients, seconds, home);
    Load i = load(daemon_port, clients, seconds, info, daemon_cpu);
    std::printf("round %d: signed GET /v1/devices (100 devices, %zu bytes) %.0f req/s, %.1f us server CPU each; "
                "daemon GET /v1/info %.0f req/s",
                round, h.bytes, h.rate, h.server_us, i.rate);
    if (daemon_cpu) std::printf(", %.1f us server CPU each", i.server_us);
    std::printf("; ratio %.3f\n", h.rate / i.rate);
    ratios.push_back(h.rate / i.rate);
  }
  std::sort(ratios.begin(), ratios.end());
  std::printf("signed GET /v1/devices over GET /v1/info: median ratio %.3f (target >= 0.3)\n", ratios[1]);
  std::printf("store approvals %.0f/s, sqlite3 autocommit inserts %.0f/s (WAL, synchronous=FULL): ratio %.3f\n",
              approvals, inserts, approvals / inserts);
  std::printf("store approvals from 4 callers at once %.0f/s (%.1f operations per commit): ratio %.3f\n", grouped,
              double(other_stats.operations) / double(std::max<std::uint64_t>(1, other_stats.commits)),
              grouped / inserts);
  auto g = a.store->group_stats();
  std::printf("group commit over the signed GETs and the rest: %.1f operations per commit, largest %llu; "
              "replay log: %.2f records per write\n",
              double(g.operations) / double(std::max<std::uint64_t>(1, g.commits)), (unsigned long long)g.largest,
              double(g.log_records) / double(std::max<std::uint64_t>(1, g.log_writes)));
  server.stop();
  std::fflush(stdout);
  std::_Exit(0);
}

// GET /v1/audit on the real `j8 daemon`, read by many clients at once.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/audit/chain.hpp"
#include "j8/daemon/audit/record.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace audit = j8::daemon::audit;
using namespace std::chrono_literals;

class AuditReadTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = j8::e2e::free_port(); }

  j8::fs::test::TempDir temp_;
  const stdfs::path home_ = temp_.path();
  std::uint16_t port_ = 0;
};

// A log longer than the audit reader's 8 MiB window, read by 64 clients at
// once with ?limit=1: each reading takes what one record needs and four run
// at once, so the daemon's resident size stays near where it was (each used
// to copy the window twice, on as many blocking workers as there were
// readers: 64 of them held over a gigabyte). The others wait their turn (up
// to 64 may), so every client gets its record.
TEST_F(AuditReadTest, ABigLogReadByManyAtOnceStaysWithinMemory) {
  {
    // 12 MiB of chained records, as an earlier daemon would have left them.
    stdfs::create_directories(home_ / "J8");
    stdfs::permissions(home_ / "J8", stdfs::perms::owner_all);
    std::ofstream out(home_ / "J8" / "audit.log", std::ios::binary);
    std::string prev = audit::kZeroHash;
    audit::AuditRecord r;
    r.caller_ip = "127.0.0.1";
    r.method = "GET";
    r.endpoint = "/v1/files/list";
    r.decision = "allow";
    r.status = 200;
    r.result = "ok";
    for (int i = 0; i < 12'000; ++i) {
      char ts[32];
      std::snprintf(ts, sizeof ts, "2025-06-01T%02d:%02d:%02d.000Z", i / 3600, i / 60 % 60, i % 60);
      r.ts = ts;
      r.args = "path=/home/me/" + std::to_string(i) + std::string(1000, 'x');
      auto line = audit::audit_chain_line(audit::write_audit_record(r), prev, i == 0);
      out << line.bytes;
      prev = line.hash;
    }
  }
  auto d = std::make_unique<j8::e2e::Daemon>(home_, std::to_string(port_));
  d->env["USER"] = "j8owner";
  // Freed memory goes back soon enough to see the resident size settle.
  const char* asan = std::getenv("ASAN_OPTIONS");
  d->env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                           "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
  d->start();
  ASSERT_TRUE(d->wait_for("computer use: helper")) << d->log();
  ASSERT_TRUE(d->wait_for("audit log chain intact: 12000 records")) << d->log();
  ASSERT_EQ(j8::e2e::curl_get(port_, "/v1/audit?limit=1", 20s).status, 200);
  auto resident_kib = [pid = d->pid()] {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return -1L;
  };
  const long before = resident_kib();
  std::atomic<bool> done{false};
  std::atomic<long> most{before};
  std::thread watch([&] {
    while (!done) {
      most = std::max(most.load(), resident_kib());
      std::this_thread::sleep_for(1ms);
    }
  });
  // Two bursts of 64 requests sent at once, each on its own connection.
  std::string script =
      "import http.client, json, threading\n"
      "n=64\n"
      "for burst in range(2):\n"
      " ready=threading.Barrier(n); out=[None]*n\n"
      " def get(i):\n"
      "  c=http.client.HTTPConnection('127.0.0.1'," + std::to_string(port_) + ",timeout=120); c.connect()\n"
      "  ready.wait()\n"
      "  c.request('GET','/v1/audit?limit=1'); r=c.getresponse(); out[i]=[r.status, json.loads(r.read())]\n"
      " ts=[threading.Thread(target=get,args=(i,)) for i in range(n)]\n"
      " for t in ts: t.start()\n"
      " for t in ts: t.join()\n"
      " print(json.dumps(out))\n";
  j8::process::CaptureOptions o;
  o.timeout = 240s;
  auto r = j8::process::run_capture({"/usr/bin/python3", "-c", script}, o);
  done = true;
  watch.join();
  std::istringstream lines(r.out);
  int bursts = 0;
  for (std::string line; std::getline(lines, line); ++bursts) {
    auto answers = boost::json::parse(line).as_array();
    ASSERT_EQ(answers.size(), 64u) << line;
    for (const auto& a : answers) {
      ASSERT_TRUE(a.is_array()) << r.err;
      EXPECT_EQ(a.as_array().at(0).to_number<int>(), 200) << a;
      const auto& body = a.as_array().at(1);
      ASSERT_TRUE(body.is_array()) << body;
      EXPECT_EQ(body.as_array().size(), 1u) << body;
    }
  }
  EXPECT_EQ(bursts, 2) << r.out << r.err;
  // A reading holds a 64 KiB piece and one record, four at a time: the
  // daemon grew by 2 MB here, 15 MB under the sanitizers' allocator. The
  // bound leaves room for a loaded machine and is a tenth of the 940 MB the
  // readers of the whole window took.
  EXPECT_LT(most.load() - before, 96 * 1024) << "from " << before << " KiB to " << most.load() << " KiB";
}

}  // namespace

// What one allowed caller can make the real `j8 daemon` hold through its
// files routes (tests/e2e/data/files_pressure.py drives them over raw
// sockets and Python's HTTP client): bundles in that announce 64 MiB and
// stall, bundles out that are never read, trees that are never read or
// whose clients leave at once. Each is answered `busy` beyond its bound,
// the daemon's resident size stays under a ceiling meanwhile, and the room
// comes back once the clients are gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

constexpr int kTreeFolders = 60;
constexpr int kTreeFilesEach = 1000;

class FilesRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = home_ / "work";
    // One bundle of four 15 MiB files: near the 64 MiB bundle limit.
    stdfs::create_directories(work_ / "big");
    for (int i = 0; i < 4; ++i) {
      stdfs::path f = work_ / "big" / ("f" + std::to_string(i));
      std::ofstream(f).put('x');
      stdfs::resize_file(f, 15u << 20);
    }
    // A big folder: its tree answer is several times what socket buffers take.
    const std::string name(100, 'n');
    for (int d = 0; d < kTreeFolders; ++d) {
      stdfs::path dir = work_ / "tree" / ("d" + std::to_string(d));
      stdfs::create_directories(dir);
      for (int f = 0; f < kTreeFilesEach; ++f) std::ofstream(dir / (name + std::to_string(f)));
    }
    stdfs::create_directories(work_ / "in");
  }
  j8::fs::test::TempDir temp_;
  const stdfs::path home_ = temp_.path();
  stdfs::path work_;
};

TEST_F(FilesRobustness, GreedyCallerIsAnsweredBusyAndMemoryStaysBounded) {
  const std::uint16_t port = j8::e2e::free_port();
  j8::e2e::Daemon d(home_, std::to_string(port));
  d.env["HOME"] = home_.string();
  // polkit's check, as if the person confirmed the policy change at the screen.
  j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
  d.env["PATH"] = (home_ / "bin").string() + ":/usr/bin:/bin";
  // Freed memory goes back soon enough for the resident size to mean something.
  const char* asan = std::getenv("ASAN_OPTIONS");
  d.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                          "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
  d.start();
  ASSERT_TRUE(d.wait_for("listening on")) << d.log();
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto policy = j8::e2e::curl_answer(
      j8::e2e::run({"curl", "-s", "-m", "60", "-w", "\n%{http_code}", "-X", "PUT", "-H",
                    "Content-Type: application/json", "--data-binary",
                    R"({"default":{"files":"allow","files_write":"allow"}})", base + "/v1/policy"},
                   90s)
          .out);
  ASSERT_EQ(policy.status, 200) << policy.body << d.drain();

  j8::process::CaptureOptions o;
  o.timeout = 600s;
  auto run = j8::process::run_capture({"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/tests/e2e/data/files_pressure.py",
                                       std::to_string(port), std::to_string(d.pid()), work_.string()},
                                      o);
  boost::json::object r;
  try {
    r = boost::json::parse(run.out).as_object();
  } catch (...) {
    FAIL() << "the pressure script printed: " << run.out << run.err << d.drain();
  }
  SCOPED_TRACE(boost::json::serialize(r));
  // The figures, for the log of a passing run too.
  std::printf("files pressure: %s\n", boost::json::serialize(r).c_str());
  ASSERT_TRUE(d.alive()) << d.drain();

  struct Phase {
    const char* name;
    const char* held;  // the member counting requests that got their room
    const char* refused;
  };
  // Some of each flood get their room and the rest are told `busy` at once;
  // one more while the room is held is busy too, and once the clients are
  // gone the room comes back.
  for (const Phase& p : {Phase{"untar", "waiting", "busy"}, Phase{"bundle", "sent", "busy"}}) {
    SCOPED_TRACE(p.name);
    const auto& ph = r[p.name].as_object();
    EXPECT_GE(ph.at(p.held).as_int64(), 1);
    EXPECT_GE(ph.at(p.refused).as_int64(), 1);
    EXPECT_TRUE(ph.at("other").as_array().empty());
    EXPECT_EQ(ph.at("while_held"), 429);
    EXPECT_EQ(ph.at("after"), 200);
  }
  EXPECT_GE(r["bundle"].as_object().at("after_bytes").as_int64(), 60ll << 20);
  const auto& tree = r["tree"].as_object();
  EXPECT_EQ(tree.at("sent"), 4) << "every unread tree up to the cap was answered";
  EXPECT_EQ(tree.at("while_held"), 429);
  EXPECT_EQ(tree.at("after"), 200);
  EXPECT_EQ(tree.at("entries"), kTreeFolders * (kTreeFilesEach + 1));

  // Held at once: four bundles in at 64 MiB announced (little of it sent),
  // about 256 MiB of bundles out, four tree answers. Unbounded, the same
  // calls held 1.5 GB (bundles in), 700 MB (bundles out) or more.
  const std::int64_t start_kib = r["start_kib"].as_int64();
  EXPECT_GT(start_kib, 0);
  EXPECT_LT(r["peak_kib"].as_int64() - start_kib, 640 * 1024) << "resident size while the caller held its requests";

  // The trees whose clients left were stopped, not walked and sent to nobody.
  int tree_ok = 0, stopped = 0;
  for (const auto& rec : j8::e2e::audit_records(d.audit_path())) {
    if (j8::e2e::str(rec, "endpoint") != "/v1/files/tree") continue;
    if (rec.at("status") == 200) ++tree_ok;
    if (j8::e2e::str(rec, "result").find("the client went away") != std::string::npos) ++stopped;
    EXPECT_NE(rec.at("status"), 500) << rec;
  }
  EXPECT_EQ(tree_ok, 4 + 1) << "the four unread trees and the last one; none of the forty abandoned";
  EXPECT_GE(stopped, 1);

  d.signal(SIGTERM);
  ASSERT_TRUE(d.wait_exit(60s)) << d.log();
  EXPECT_EQ(d.log().find("AddressSanitizer"), std::string::npos) << d.log();
  EXPECT_EQ(d.log().find("runtime error:"), std::string::npos) << d.log();
}

}  // namespace

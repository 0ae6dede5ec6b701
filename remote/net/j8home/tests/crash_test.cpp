// A kill -9 in the middle of a busy write load: home.db passes SQLite's
// integrity check afterwards and holds every change that was acknowledged.
// Several writers at once, so that changes go out in shared group commits.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/process/process.hpp"
#include "remote/net/j8home/tests/home_fixture.hpp"

namespace j8::home {
namespace {

using testing::Account;
using testing::TempDir;
using testing::TestDevice;

constexpr const char* kWriterDir = "J8_HOME_CRASH_WRITER_DIR";

HomeOptions roomy() {
  HomeOptions o;
  o.max_devices = 1'000'000;
  o.max_pending = 1'000'000;
  o.max_live_invites = 1'000'000;
  o.max_invites_per_hour = 1'000'000;
  o.redeems_per_ip = 1'000'000;
  o.device_requests_per_min = 1'000'000;
  return o;
}

// The child: joins and approves devices as fast as it can from several
// threads, and prints "ack <id>" once the approval has been answered (so
// committed); then the new device makes one signed request, and "seen
// <signature>" follows its answer (its replay record is committed).
TEST(HomeCrash, Writer) {
  const char* dir = std::getenv(kWriterDir);
  if (!dir) GTEST_SKIP() << "runs only as the child of KillNineLeavesAConsistentStore";
  Account a;
  a.create(dir, roomy());
  std::printf("ready\n");
  std::fflush(stdout);
  std::mutex out;
  auto work = [&] {
    for (;;) {
      TestDevice d("Device");
      if (a.join(d).status != 201) continue;
      if (a.approve(d).status != 200) continue;
      {
        std::lock_guard lock(out);
        std::printf("ack %s\n", d.id.c_str());
        std::fflush(stdout);
      }
      auto signed_request = d.sign("GET", "/v1/devices/self", "", a.id);
      if (a.store->handle_request(signed_request).status != 200) continue;
      std::lock_guard lock(out);
      std::printf("seen %s\n", signed_request.signature->c_str());
      std::fflush(stdout);
    }
  };
  std::vector<std::thread> writers;
  for (int i = 0; i < 6; ++i) writers.emplace_back(work);
  writers.front().join();
}

std::string sqlite3(const std::filesystem::path& db, const std::string& sql) {
  process::CaptureOptions o;
  o.timeout = std::chrono::minutes(2);
  auto r = process::run_capture({"sqlite3", db.string(), sql}, o);
  EXPECT_TRUE(r.status.success()) << r.err;
  return r.out;
}

TEST(HomeCrash, KillNineLeavesAConsistentStore) {
  TempDir dir;
  process::SpawnOptions o;
  o.argv = {"/proc/self/exe", "--gtest_filter=HomeCrash.Writer"};
  o.env_changes[kWriterDir] = dir.path().string();
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Null;
  o.argv[0] = std::filesystem::read_symlink("/proc/self/exe").string();
  auto child = process::spawn(o);

  std::set<std::string> acked;
  std::set<std::string> seen;
  std::string buffer;
  char chunk[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
  while (acked.size() < 40 && std::chrono::steady_clock::now() < deadline) {
    pollfd pfd{child.stdout_fd(), POLLIN, 0};
    if (::poll(&pfd, 1, 1000) <= 0) continue;
    ssize_t n = ::read(child.stdout_fd(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line.rfind("ack ", 0) == 0) acked.insert(line.substr(4));
      if (line.rfind("seen ", 0) == 0) seen.insert(line.substr(5));
    }
  }
  child.kill_group(SIGKILL);
  auto status = child.wait();
  EXPECT_EQ(status.signal, SIGKILL) << status.describe();
  ASSERT_GE(acked.size(), 40u) << "the writer did not get going";

  auto db = dir.path() / "home.db";
  EXPECT_EQ(sqlite3(db, "PRAGMA integrity_check"), "ok\n");
  std::istringstream rows(sqlite3(db, "SELECT id FROM devices WHERE status='approved'"));
  std::set<std::string> stored;
  for (std::string line; std::getline(rows, line);) stored.insert(line);
  for (const auto& id : acked) EXPECT_TRUE(stored.count(id)) << "acknowledged approval lost: " << id;
  std::istringstream sigs(sqlite3(db, "SELECT sig FROM seen"));
  std::set<std::string> recorded;
  for (std::string line; std::getline(sigs, line);) recorded.insert(line);
  for (const auto& sig : seen) EXPECT_TRUE(recorded.count(sig)) << "acknowledged replay record lost: " << sig;
  // The store opens again and serves.
  auto store = HomeStore::open(dir.path());
  EXPECT_TRUE(store->account_id());
}

}  // namespace
}  // namespace j8::home

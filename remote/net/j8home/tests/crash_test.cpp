// A kill -9 in the middle of a busy write load: home.db passes SQLite's
// integrity check afterwards and holds every change that was acknowledged.
// Several writers at once, so that changes go out in shared group commits.
// And one in the middle of many signed reads at once over HTTP: every read
// answered before it is refused as a replay after it.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "base/process/process.hpp"
#include "remote/net/j8home/tests/home_fixture.hpp"
#include "remote/net/j8home/tests/home_host.hpp"

namespace j8::home {
namespace {

using testing::Account;
using testing::code_of;
using testing::HomeHost;
using testing::HttpConn;
using testing::TempDir;
using testing::TestDevice;

constexpr const char* kWriterDir = "J8_HOME_CRASH_WRITER_DIR";
constexpr const char* kServerDir = "J8_HOME_CRASH_SERVER_DIR";

HomeOptions roomy() {
  HomeOptions o;
  o.max_devices = 1'000'000;
  o.max_pending = 1'000'000;
  o.max_live_invites = 1'000'000;
  o.max_invites_per_hour = 1'000'000;
  o.redeems_per_ip = 1'000'000;
  o.device_requests_per_min = 1'000'000;
  // The replays after a restart are refused as such, not for the failures
  // of the same device before them.
  o.failures_per_ip = 1'000'000;
  return o;
}

// A child gtest process running `test` with `dir` in `env`, its output on a
// pipe.
process::Child spawn_child(const char* test, const char* env, const std::filesystem::path& dir) {
  process::SpawnOptions o;
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), std::string("--gtest_filter=") + test};
  o.env_changes[env] = dir.string();
  o.out = process::Stdio::Pipe;
  o.err = process::Stdio::Null;
  return process::spawn(o);
}

// The lines the child prints, one at a time, up to a deadline.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  std::optional<std::string> next(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      pollfd pfd{fd_, POLLIN, 0};
      if (::poll(&pfd, 1, 1000) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buffer_;
};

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
  auto child = spawn_child("HomeCrash.Writer", kWriterDir, dir.path());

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

// The child: serves the store in its folder over HTTP and prints the port.
TEST(HomeCrash, Server) {
  const char* dir = std::getenv(kServerDir);
  if (!dir) GTEST_SKIP() << "runs only as the child of ReadsAnsweredBeforeAKillNineAreReplaysAfterIt";
  HomeHost host(HomeStore::open(dir, roomy()));
  std::printf("port %u\n", unsigned(host.port()));
  std::fflush(stdout);
  for (;;) ::pause();
}

// Eight devices read the device list over eight connections as fast as
// they can, so that the replay records of their reads go out in shared
// writes, and the server is killed in the middle, after the replay log was
// set aside for a fresh one. Every read that was answered is refused as a
// replay once the store opens again.
TEST(HomeCrash, ReadsAnsweredBeforeAKillNineAreReplaysAfterIt) {
  TempDir dir;
  Account a;
  a.create(dir.path(), roomy());
  std::vector<TestDevice> readers;
  for (int i = 0; i < 8; ++i) readers.emplace_back("Reader " + std::to_string(i));
  for (auto& d : readers) {
    ASSERT_EQ(a.join(d).status, 201);
    ASSERT_EQ(a.approve(d).status, 200);
  }
  a.store.reset();

  auto child = spawn_child("HomeCrash.Server", kServerDir, dir.path());
  Lines lines(child.stdout_fd());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  std::optional<std::string> line;
  while ((line = lines.next(deadline)) && line->rfind("port ", 0) != 0) {
  }
  ASSERT_TRUE(line) << "the server did not start";
  const auto port = static_cast<std::uint16_t>(std::stoi(line->substr(5)));

  // A request that takes a transaction, once the log holds enough records
  // to be set aside (its answer comes after that), and more reads after it.
  const std::size_t move_after = HomeStore::kReplayLogMove + 500;
  const std::size_t kill_after = move_after + 1'000;
  std::mutex mu;
  std::vector<HomeRequest> answered;
  std::atomic<bool> failed{false};
  std::vector<std::thread> clients;
  for (const auto& d : readers) {
    clients.emplace_back([&, d = &d] {
      HttpConn conn(port);
      for (;;) {
        HomeRequest r = d->sign("GET", "/v1/devices", "", a.id);
        const int status = conn.round(testing::signed_get_text(r));
        if (status < 0) return;  // killed
        if (status != 200) {
          failed = true;
          return;
        }
        std::lock_guard lock(mu);
        answered.push_back(std::move(r));
      }
    });
  }
  auto wait_for = [&](std::size_t count) {
    for (;;) {
      {
        std::lock_guard lock(mu);
        if (answered.size() >= count || failed) return;
      }
      if (std::chrono::steady_clock::now() >= deadline) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  };
  wait_for(move_after);
  {
    HttpConn conn(port);
    EXPECT_EQ(conn.round(testing::signed_get_text(a.owner.sign("GET", "/v1/devices/self", "", a.id))), 200);
  }
  wait_for(kill_after);
  child.kill_group(SIGKILL);
  auto status = child.wait();
  for (auto& c : clients) c.join();
  EXPECT_EQ(status.signal, SIGKILL) << status.describe();
  ASSERT_FALSE(failed) << "a read was refused";
  ASSERT_GE(answered.size(), kill_after) << "the reads did not get going";

  auto store = HomeStore::open(dir.path(), roomy());
  std::size_t accepted = 0;
  for (const auto& r : answered) {
    auto again = store->handle_request(r);
    if (again.status == 401 && code_of(again) == "replay") continue;
    if (++accepted <= 3) ADD_FAILURE() << "an answered read was not refused as a replay: " << again.status << " " << code_of(again);
  }
  EXPECT_EQ(accepted, 0u) << "of " << answered.size() << " answered reads";
}

}  // namespace
}  // namespace j8::home

// The real `j8 daemon` under attack over raw sockets (tests/e2e/data/
// server_attacks.py): after each attack it still answers, the sanitizers
// reported nothing, and its descriptors and memory came back. Also: a stop
// while a client holds half a body, a busy listener under a low descriptor
// limit that is not taken for a dead one, and state files that are FIFOs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/process/process.hpp"
#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/framing_shapes.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using j8::e2e::free_port;

int connect_to(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A daemon in connect-only mode with its own data folder and port, started
// under a descriptor limit of `nofile` (0: ours).
class LimitedDaemon : public j8::e2e::Daemon {
 public:
  LimitedDaemon(stdfs::path home, std::uint16_t port, int nofile = 0)
      : j8::e2e::Daemon(std::move(home), std::to_string(port)), port_(port) {
    std::string limit = nofile ? "ulimit -n " + std::to_string(nofile) + " && " : "";
    argv = {"/bin/sh", "-c", limit + "exec \"$0\" daemon", J8_PROGRAM};
    env["USER"] = "j8owner";
    // Freed memory goes back soon enough to see the resident size settle.
    const char* asan = std::getenv("ASAN_OPTIONS");
    env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + (asan && *asan ? ":" : "") +
                          "quarantine_size_mb=16:thread_local_quarantine_size_kb=256";
  }
  // Runs `program` in place of J8_PROGRAM, with `path_first` before /usr/bin.
  void set_program(std::string program, const std::string& path_first) {
    argv.back() = std::move(program);
    env["PATH"] = path_first + ":/usr/bin:/bin";
  }

  // The daemon's open descriptors, as paths under /proc.
  std::vector<stdfs::path> descriptors() const {
    std::vector<stdfs::path> out;
    std::error_code ec;
    for (auto it = stdfs::directory_iterator("/proc/" + std::to_string(pid()) + "/fd", ec);
         !ec && it != stdfs::directory_iterator(); it.increment(ec)) {
      out.push_back(it->path());
    }
    return out;
  }
  int open_descriptors() const { return static_cast<int>(descriptors().size()); }
  // What each descriptor is, to say which one stayed.
  std::string descriptor_list() const {
    std::string out;
    for (const auto& fd : descriptors()) {
      std::error_code ec;
      out += fd.filename().string() + " -> " + stdfs::read_symlink(fd, ec).string() + "\n";
    }
    return out;
  }
  // The started daemon's count: its services open their watches and
  // connections on their own threads after it answers, later on a loaded
  // machine, so the count taken is one that held for two seconds.
  int settled_descriptors() const {
    using clock = std::chrono::steady_clock;
    int last = open_descriptors();
    auto since = clock::now();
    for (auto until = since + 30s; clock::now() < until;) {
      std::this_thread::sleep_for(100ms);
      int n = open_descriptors();
      if (n != last) {
        last = n;
        since = clock::now();
      } else if (clock::now() - since >= 2s) {
        break;
      }
    }
    return last;
  }
  // Lingering connections end within a few seconds: true once the count is
  // back within `slack` of `start`.
  ::testing::AssertionResult descriptors_back_near(int start, const std::string& listed_at_start, int slack = 4) const {
    int fds = 0;
    for (int i = 0; i < 100; ++i) {
      fds = open_descriptors();
      if (fds <= start + slack) return ::testing::AssertionSuccess();
      std::this_thread::sleep_for(100ms);
    }
    return ::testing::AssertionFailure() << fds << " descriptors open against " << start << " at the start\nat the start:\n"
                                         << listed_at_start << "now:\n"
                                         << descriptor_list();
  }
  long resident_kib() const {
    std::ifstream in("/proc/" + std::to_string(pid()) + "/status");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
    }
    return -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_;
};

boost::json::object attack(std::uint16_t port, const std::string& name, const std::string& arg = "") {
  std::vector<std::string> argv{"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/tests/e2e/data/server_attacks.py",
                                std::to_string(port), name};
  if (!arg.empty()) argv.push_back(arg);
  j8::process::CaptureOptions o;
  o.timeout = 240s;
  auto r = j8::process::run_capture(argv, o);
  try {
    return boost::json::parse(r.out).as_object();
  } catch (...) {
    ADD_FAILURE() << "attack " << name << " printed: " << r.out << r.err;
    return {};
  }
}

bool sanitizer_quiet(const std::string& log) {
  return log.find("AddressSanitizer") == std::string::npos && log.find("runtime error:") == std::string::npos &&
         log.find("LeakSanitizer") == std::string::npos;
}

class ServerRobustness : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = stdfs::temp_directory_path() / ("j8-e2e-srv-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(home_);
    stdfs::create_directories(home_);
  }
  void TearDown() override { stdfs::remove_all(home_); }
  stdfs::path home_;
};

// Each attack runs against one daemon in turn; after each, the daemon answers
// /v1/info and its descriptors and resident size come back near the start.
TEST_F(ServerRobustness, KeepsServingThroughEachAttack) {
  LimitedDaemon d(home_, free_port(), 256);
  d.start();
  ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
  ASSERT_EQ(attack(d.port(), "info")["info"], 200) << d.log();
  const int fds_at_start = d.settled_descriptors();
  const std::string fds_listed_at_start = d.descriptor_list();
  const long rss_at_start = d.resident_kib();

  struct Case {
    std::string name;
    std::function<void(boost::json::object&)> check;
  };
  auto statuses_in = [](const boost::json::value& v, std::initializer_list<int> allowed) {
    for (const auto& s : v.as_array()) {
      if (std::find(allowed.begin(), allowed.end(), s.as_int64()) == allowed.end()) return false;
    }
    return true;
  };
  std::vector<Case> cases{
      {"oversize_then_wait",
       [&](boost::json::object& r) { EXPECT_TRUE(statuses_in(r["statuses"], {400, 503})) << r; }},
      {"big_trailer_field", [&](boost::json::object& r) { EXPECT_TRUE(statuses_in(r["statuses"], {400, 431})) << r; }},
      {"trailer_flood",
       [&](boost::json::object& r) {
         EXPECT_TRUE(r["status"] == 400 || r["status"] == 0) << r;
         EXPECT_EQ(r["many_fields"], 400) << r;
       }},
      {"bad_chunks",
       [&](boost::json::object& r) {
         EXPECT_EQ(r["bad_size"], 400) << r;
         EXPECT_EQ(r["missing_crlf"], 400) << r;
         EXPECT_EQ(r["huge_extension"], 400) << r;
       }},
      {"trickled_chunks",
       [&](boost::json::object& r) {
         // The body is read to its end and the route refuses what it holds.
         for (const char* k : {"empty", "empty_with_trailer", "one_chunk"}) EXPECT_EQ(r[k], 400) << k << r;
       }},
      {"header_bounds",
       [&](boost::json::object& r) {
         EXPECT_EQ(r["many_fields"], 431) << r;
         EXPECT_EQ(r["big_field"], 431) << r;
         EXPECT_TRUE(r["big_head"] == 431 || r["big_head"] == 0) << r;
       }},
      {"absolute_form",
       [&](boost::json::object& r) {
         EXPECT_EQ(r["own"], 200) << r;
         EXPECT_EQ(r["other_host"], 403) << r;
       }},
      {"connection_flood",
       [&](boost::json::object& r) {
         EXPECT_GT(r["refused"].as_int64(), 0) << r;
         // The cap, and the owner's reserve for its info and administration.
         EXPECT_LE(r["held"].as_int64(), 128 + 2) << r;
       }},
      {"framing_shapes", [&](boost::json::object& r) { j8::e2e::expect_strict_framing(r); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = attack(d.port(), c.name);
    c.check(r);
    EXPECT_EQ(r["info"], 200) << "the daemon answers after the attack";
    ASSERT_TRUE(d.alive()) << d.log();
    EXPECT_TRUE(d.descriptors_back_near(fds_at_start, fds_listed_at_start));
  }
  EXPECT_LT(d.resident_kib(), rss_at_start + 96 * 1024) << "resident size stays near the start";
  d.drain();
  EXPECT_TRUE(sanitizer_quiet(d.log())) << d.log();
  EXPECT_EQ(d.log().find("restarting j8d"), std::string::npos) << d.log();

  // Bad chunked bodies are audited with the status that was sent.
  d.signal(SIGTERM);
  ASSERT_TRUE(d.wait_exit(60s)) << d.log();
  int bad_audited = 0;
  for (const auto& rec : j8::e2e::audit_records(d.data() / "audit.log")) {
    if (rec.at("endpoint") == "/v1/clipboard" && rec.at("status") == 400) ++bad_audited;
    EXPECT_NE(rec.at("status"), 500) << rec;
  }
  EXPECT_GE(bad_audited, 3);
}

// SIGTERM while a client holds an unfinished body: the daemon stops within
// its grace and does not come back.
TEST_F(ServerRobustness, StopsOnSigtermWhileABodyIsHalfSent) {
  LimitedDaemon d(home_, free_port());
  d.start();
  ASSERT_TRUE(d.wait_for("listening on")) << d.log();
  int fd = connect_to(d.port());
  ASSERT_GE(fd, 0);
  std::string part =
      "PUT /v1/clipboard HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
      "Content-Length: 1000\r\n\r\n{\"text\":\"abc";
  ASSERT_EQ(::send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
  std::this_thread::sleep_for(1s);
  d.signal(SIGTERM);
  auto st = d.wait_exit(60s);
  ASSERT_TRUE(st) << "the daemon did not stop: " << d.log();
  EXPECT_TRUE(st->success()) << st->describe() << d.log();
  EXPECT_NE(d.log().find("shut down"), std::string::npos) << d.log();
  ::close(fd);
  // Nothing listens on its port afterwards: no relaunch.
  for (int i = 0; i < 6; ++i) {
    std::this_thread::sleep_for(1s);
    int probe = connect_to(d.port());
    EXPECT_LT(probe, 0) << "something listens again on the daemon's port";
    if (probe >= 0) ::close(probe);
  }
  EXPECT_TRUE(sanitizer_quiet(d.log())) << d.log();
}

// Bodies trickled a byte every few seconds, or as chunks of one byte, on
// more connections than the daemon admits: while they are held the person's
// own `j8` and a fresh connection are still answered, and each trickling
// connection is ended unanswered once the body's grace is over, long before
// such a body could be whole.
TEST_F(ServerRobustness, TrickledBodiesAreEndedAndLeaveRoomForTheOwner) {
  LimitedDaemon d(home_, free_port(), 256);
  d.start();
  ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
  ASSERT_EQ(attack(d.port(), "info")["info"], 200) << d.log();
  const int fds_at_start = d.settled_descriptors();
  const std::string fds_listed_at_start = d.descriptor_list();
  j8::process::CaptureOptions o;
  o.timeout = 240s;
  o.env_changes = {{"XDG_CONFIG_HOME", home_.string()},
                   {"XDG_RUNTIME_DIR", d.runtime_dir().string()},
                   {"J8_DAEMON_PORT", std::to_string(d.port())},
                   {"J8_CONNECT_ONLY", "1"},
                   {"PATH", "/usr/bin:/bin"},
                   {"J8_LOG", std::nullopt}};
  auto run = j8::process::run_capture({"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/tests/e2e/data/server_attacks.py",
                                       std::to_string(d.port()), "trickled_body", "150", J8_PROGRAM, "kill"},
                                      o);
  boost::json::object r;
  try {
    r = boost::json::parse(run.out).as_object();
  } catch (...) {
    FAIL() << "the attack printed: " << run.out << run.err << d.drain();
  }
  // 150 opened against a cap of 128 (half of 256 descriptors).
  EXPECT_GE(r["held"].as_int64(), 100) << r;
  EXPECT_GT(r["refused"].as_int64(), 0) << r;
  EXPECT_GE(r["held_when_asked"].as_int64(), 100) << r;
  EXPECT_EQ(r["info_while_held"], 200) << r << d.drain();
  EXPECT_EQ(r["command_status"], 0) << "j8 kill, while the cap is held: " << r << d.drain();
  // Each is ended unanswered, after the grace (20 s) and far sooner than
  // 1000 bytes at a byte every 3 s; only those that made room for the two
  // above may go early.
  EXPECT_EQ(r["still_open"], 0) << r;
  EXPECT_EQ(r["answered"], 0) << r;
  EXPECT_EQ(r["dropped"], r["held"]) << r;
  EXPECT_LE(r["dropped_before_grace"].as_int64(), 4) << r;
  EXPECT_LT(r["last_dropped_s"].to_number<double>(), 75.0) << r;
  EXPECT_EQ(r["info"], 200) << "the daemon answers after the attack";
  ASSERT_TRUE(d.alive()) << d.log();
  EXPECT_TRUE(d.descriptors_back_near(fds_at_start, fds_listed_at_start));
  d.signal(SIGTERM);
  ASSERT_TRUE(d.wait_exit(60s)) << d.log();
  EXPECT_TRUE(sanitizer_quiet(d.log())) << d.log();
  for (const auto& rec : j8::e2e::audit_records(d.data() / "audit.log")) EXPECT_NE(rec.at("status"), 500) << rec;
}

// Bodies that come just above the minimum rate, from the owner's own
// account over several loopback addresses, hold every place for as long as
// they last (a minute at most while the daemon is full); meanwhile the
// machine's info and the administration routes still answer, on the
// account's reserve, and other requests are refused as the cap says.
TEST_F(ServerRobustness, SteadyBodiesLeaveTheOwnersInfoAndAdministration) {
  LimitedDaemon d(home_, free_port(), 256);
  d.start();
  ASSERT_TRUE(d.wait_for("listening on")) << d.log();
  auto r = attack(d.port(), "steady_bodies", "140");
  ASSERT_TRUE(r["probes"].is_array()) << r << d.drain();
  for (const auto& p : r["probes"].as_array()) {
    const auto& probe = p.as_object();
    SCOPED_TRACE(boost::json::serialize(probe));
    // 140 opened against a cap of 128 (half of 256 descriptors).
    EXPECT_GE(probe.at("held").as_int64(), 120);
    EXPECT_EQ(probe.at("info"), 200);
    EXPECT_EQ(probe.at("admin"), 200);
    EXPECT_EQ(probe.at("other"), 503) << "the bodies held every place";
  }
  EXPECT_EQ(r["info"], 200) << "the daemon answers after the attack";
  d.signal(SIGTERM);
  ASSERT_TRUE(d.wait_exit(60s)) << d.log();
  EXPECT_TRUE(sanitizer_quiet(d.log())) << d.log();
}

// Another local account (`nobody`, a real process of its own) opening more
// connections than the cap: each is refused 403, a few by the gate in a
// share of their own, the rest at once without taking a place, so the
// owner's requests meanwhile are all answered.
TEST_F(ServerRobustness, AnotherAccountsConnectionsTakeNoPlace) {
  LimitedDaemon d(home_, free_port());
  d.start();
  ASSERT_TRUE(d.wait_for("listening on")) << d.log();
  ASSERT_EQ(::geteuid(), 0u) << "the test runs the other account's process with setpriv";
  boost::json::object owner;
  std::thread asks([&] {
    std::this_thread::sleep_for(2s);
    owner = attack(d.port(), "info_many", "100");
  });
  // The script goes in on standard input: the other account may not read
  // the checkout (nor enter a private temporary folder it lies in).
  j8::process::CaptureOptions o;
  o.timeout = 120s;
  o.cwd = "/";
  {
    std::ifstream script(stdfs::path(J8_SOURCE_DIR) / "tests/e2e/data/server_attacks.py");
    std::ostringstream text;
    text << script.rdbuf();
    o.stdin_data = text.str();
  }
  ASSERT_FALSE(o.stdin_data.empty());
  auto flood = j8::process::run_capture({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         "/usr/bin/python3", "-", std::to_string(d.port()), "foreign_flood", "150",
                                         "10"},
                                        o);
  asks.join();
  boost::json::object r;
  try {
    r = boost::json::parse(flood.out).as_object();
  } catch (...) {
    FAIL() << "the other account's process printed: " << flood.out << flood.err;
  }
  EXPECT_EQ(r["opened"], 150) << r;
  EXPECT_EQ(r["statuses"], boost::json::array({403})) << r;
  EXPECT_EQ(owner["ok"], 100) << owner;
  d.drain();
  EXPECT_NE(d.log().find("refusing local connections: the connection comes from another account on this machine "
                         "(a process of uid 65534 runs as another account)"),
            std::string::npos)
      << d.log();
  d.signal(SIGTERM);
  ASSERT_TRUE(d.wait_exit(60s)) << d.log();
  EXPECT_TRUE(sanitizer_quiet(d.log())) << d.log();
}

// Under a low descriptor limit with every admitted connection held, the
// listener probe finds a busy listener, not a dead one: no restart, and the
// daemon answers again once the connections go.
TEST_F(ServerRobustness, BusyListenerUnderDescriptorPressureIsNotRestarted) {
  LimitedDaemon d(home_, free_port(), 64);
  d.start();
  ASSERT_TRUE(d.wait_for("listening on")) << d.log();
  std::vector<int> held;
  auto deadline = std::chrono::steady_clock::now() + 45s;
  // Connections beyond the cap are refused; the kernel's backlog takes more.
  for (int i = 0; i < 200; ++i) {
    int fd = connect_to(d.port());
    if (fd >= 0) held.push_back(fd);
  }
  // Past one listener probe (every 30 s of awake time).
  while (std::chrono::steady_clock::now() < deadline && d.alive()) std::this_thread::sleep_for(500ms);
  for (int fd : held) ::close(fd);
  ASSERT_TRUE(d.alive()) << d.log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(attack(d.port(), "info")["info"], 200) << d.log();
  d.drain();
  EXPECT_EQ(d.log().find("restarting j8d"), std::string::npos) << d.log();
  EXPECT_EQ(d.log().find("Usage"), std::string::npos) << d.log();
  EXPECT_TRUE(sanitizer_quiet(d.log())) << d.log();
}

// A FIFO in place of a state file never blocks the start nor a route that
// reads it: the daemon says what it refused and either starts with the
// fallback, answering /v1/info and stopping on SIGTERM, or stops with a reason.
TEST_F(ServerRobustness, FifoStateFilesAreRefusedWithAMessage) {
  struct Case {
    const char* file;
    bool starts;
    // Read on each request to this route, more times than the daemon has
    // workers; the refusal is in the log or in the answers.
    const char* route = nullptr;
  };
  const Case cases[] = {
      {"policy.json", true},
      {"config.json", true},
      {"audit.log", false},
      {"integrity.key", false},
      // The rotated log is read for the chain's last hash when the live one
      // is empty.
      {"audit.log.1", true},
      {"caller-ids.json", true},
      {"approvers.json", true},
      {"connect.json", true, "/v1/connect"},
      {"z8uze-state.json", true, "/v1/account/status"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    stdfs::remove_all(home_);
    const stdfs::path data = home_ / "J8";
    stdfs::create_directories(data);
    stdfs::permissions(data, stdfs::perms::owner_all);
    ASSERT_EQ(::mkfifo((data / c.file).c_str(), 0600), 0);
    if (c.file == std::string_view("audit.log.1")) std::ofstream(data / "audit.log").flush();
    const std::string message = (data / c.file).string() + " is not a regular file (it is a FIFO)";
    LimitedDaemon d(home_, free_port());
    d.start();
    if (!c.starts) {
      auto st = d.wait_exit(60s);
      if (!st) {
        ADD_FAILURE() << "start-up blocked: " << d.log();
        continue;
      }
      EXPECT_FALSE(st->success());
      EXPECT_NE(d.log().find(message), std::string::npos) << d.log();
      continue;
    }
    if (!d.wait_for("listening on", 60s)) {
      ADD_FAILURE() << "start-up blocked: " << d.log();
      continue;
    }
    const std::string base = "http://127.0.0.1:" + std::to_string(d.port());
    std::string answers;
    if (c.route) {
      for (int i = 0; i < 8; ++i) {
        auto a = j8::e2e::curl_answer(
            j8::e2e::run({"curl", "-s", "-m", "30", "-w", "\n%{http_code}", base + c.route}, 40s).out);
        EXPECT_NE(a.status, 0) << c.route << " did not answer: " << d.drain();
        answers += a.body + "\n";
      }
    }
    EXPECT_TRUE(d.wait_for(message, 30s) || answers.find(message) != std::string::npos) << answers << d.log();
    auto info = j8::e2e::curl_answer(
        j8::e2e::run({"curl", "-s", "-m", "30", "-w", "\n%{http_code}", base + "/v1/info"}, 40s).out);
    EXPECT_EQ(info.status, 200) << d.drain();
    d.signal(SIGTERM);
    auto st = d.wait_exit(60s);
    if (!st) {
      ADD_FAILURE() << "SIGTERM did not end the daemon: " << d.log();
      continue;
    }
    EXPECT_TRUE(st->success()) << st->describe() << d.log();
    EXPECT_TRUE(sanitizer_quiet(d.log())) << d.log();
  }
}

// An integrity key that exists but cannot be read is never replaced: the
// daemon refuses to start and says how to recover; the key stays as it was.
TEST_F(ServerRobustness, UnreadableIntegrityKeyIsKept) {
  if (::geteuid() == 0) {
    // Root reads a 0000 file; a folder in its place cannot be read by anyone.
    stdfs::create_directories(home_ / "J8" / "integrity.key");
  } else {
    stdfs::create_directories(home_ / "J8");
    std::ofstream(home_ / "J8" / "integrity.key") << "c2VjcmV0IGtleSBieXRlcyB0aGF0IGFyZSAzMiBsb25nIQ==";
    stdfs::permissions(home_ / "J8" / "integrity.key", stdfs::perms::none);
  }
  stdfs::permissions(home_ / "J8", stdfs::perms::owner_all);
  LimitedDaemon d(home_, free_port());
  d.start();
  auto st = d.wait_exit(60s);
  ASSERT_TRUE(st) << d.log();
  EXPECT_FALSE(st->success());
  EXPECT_NE(d.log().find("so it is not replaced"), std::string::npos) << d.log();
  EXPECT_TRUE(stdfs::exists(stdfs::symlink_status(home_ / "J8" / "integrity.key")));
  EXPECT_FALSE(stdfs::exists(home_ / "J8" / "policy.json")) << "nothing was signed with a new key";
}

// A dangling link at policy.json is reported, not taken for a missing file.
TEST_F(ServerRobustness, DanglingPolicyLinkIsReported) {
  stdfs::create_directories(home_ / "J8");
  stdfs::permissions(home_ / "J8", stdfs::perms::owner_all);
  stdfs::create_symlink(home_ / "nowhere.json", home_ / "J8" / "policy.json");
  LimitedDaemon d(home_, free_port());
  d.start();
  ASSERT_TRUE(d.wait_for("listening on")) << d.log();
  EXPECT_NE(d.log().find("policy.json is a symbolic link"), std::string::npos) << d.log();
  d.signal(SIGTERM);
  EXPECT_TRUE(d.wait_exit(60s));
}

// A restart replaces the process image in place, from the running image
// itself: it goes on even when the program's file is gone (an update that
// removed it), and the daemon keeps its pid, so whoever waits for it still
// does. The restart is asked for the way a connect-only daemon does when
// Tailscale comes up.
TEST_F(ServerRobustness, RestartWhoseProgramFileIsGoneRestartsInPlace) {
  stdfs::create_directories(home_ / "bin");
  stdfs::create_directories(home_ / "fake");
  const stdfs::path copy = home_ / "bin" / "j8";
  stdfs::copy_file(J8_PROGRAM, copy);
  stdfs::permissions(copy, stdfs::perms::owner_all);
  LimitedDaemon d(home_, free_port());
  d.set_program(copy.string(), (home_ / "fake").string());
  d.start();
  ASSERT_TRUE(d.wait_for("listening on")) << d.log();
  const pid_t pid = d.pid();
  stdfs::remove(copy);
  {
    std::ofstream script(home_ / "fake" / "tailscale");
    script << "#!/bin/sh\nif [ \"$1\" = ip ]; then echo 100.64.0.9; exit 0; fi\nexit 1\n";
  }
  stdfs::permissions(home_ / "fake" / "tailscale", stdfs::perms::owner_all);
  ASSERT_TRUE(d.wait_for("restarting j8d: Tailscale is up now", 60s)) << d.log();
  d.clear_log();
  // Tailscale goes again: the new image starts connect-only and stays so.
  stdfs::remove(home_ / "fake" / "tailscale");
  ASSERT_TRUE(d.wait_for("listening on", 120s)) << d.log();
  EXPECT_EQ(d.log().find("cannot restart"), std::string::npos) << d.log();
  ASSERT_TRUE(d.alive()) << d.log();
  EXPECT_EQ(d.pid(), pid);
  EXPECT_EQ(attack(d.port(), "info")["info"], 200) << d.log();
  d.signal(SIGTERM);
  auto st = d.wait_exit(60s);
  ASSERT_TRUE(st) << d.log();
  EXPECT_TRUE(st->success()) << st->describe();
  EXPECT_TRUE(sanitizer_quiet(d.log())) << d.log();
}

// A policy without its integrity tag, found at start, is set aside and the
// log says that the defaults apply (there is no earlier state to keep).
TEST_F(ServerRobustness, UntaggedPolicyAtStartSaysTheDefaultsApply) {
  {
    LimitedDaemon first(home_, free_port());
    first.start();
    ASSERT_TRUE(first.wait_for("listening on")) << first.log();
    first.signal(SIGTERM);
    ASSERT_TRUE(first.wait_exit(60s));
  }
  std::ofstream(home_ / "J8" / "policy.json") << R"({"default":{"run":"allow"}})";
  stdfs::permissions(home_ / "J8" / "policy.json", stdfs::perms::owner_read | stdfs::perms::owner_write);
  LimitedDaemon d(home_, free_port());
  d.start();
  ASSERT_TRUE(d.wait_for("listening on")) << d.log();
  EXPECT_NE(d.log().find("the default policy applies until one is saved from J8"), std::string::npos) << d.log();
  EXPECT_EQ(d.log().find("the last good state stays in force"), std::string::npos) << d.log();
  d.signal(SIGTERM);
  EXPECT_TRUE(d.wait_exit(60s));
}

}  // namespace

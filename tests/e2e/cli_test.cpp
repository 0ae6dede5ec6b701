// The j8 program as a person meets it: exit statuses and what goes to
// standard output and standard error, what the commands say when the daemon
// is stopped, refuses or does not answer, and a daemon started in a terminal.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/pty_driver.hpp"
#include "tests/e2e/support/tailnet_fixture.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

struct Case {
  std::vector<std::string> args;
  int exit_code;
  std::string stdout_has;  // empty: stdout must be empty
  std::string stderr_has;  // empty: stderr must be empty
};

j8::process::CaptureResult run_j8(const std::vector<std::string>& args) {
  std::vector<std::string> argv{J8_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  j8::process::CaptureOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.env_changes["J8_LOG"] = std::nullopt;
  return j8::process::run_capture(argv, opts);
}

TEST(Program, ExitStatusesAndStreams) {
  const Case cases[] = {
      // A test build says so beside the version, on standard error.
      {{"--version"}, 0, "j8 0.1.10-beta\n", "test build: "},
      {{"--help"}, 0, "J8 Remote: control your own machines over your tailnet", ""},
      {{}, 2, "", "Usage:"},
      {{"no-such-command"}, 2, "", "error:"},
      // A failure on standard error with its cause, nothing on standard output.
      {{"voice-analyze", "a.wav"}, 1, "", "Error: reading a.wav\n\nCaused by:\n    No such file or directory\n"},
      // A failed check: the report on standard output, exit status 1.
      {{"selftest", "--peer", "desk"}, 1, "-> FAILED (1 failing)\n", "FAIL     info        cannot find desk: "},
  };
  for (const auto& c : cases) {
    auto r = run_j8(c.args);
    std::string label = c.args.empty() ? std::string("(none)") : c.args.front();
    EXPECT_EQ(r.status.code, c.exit_code) << label << "\nstderr: " << r.err;
    if (c.stdout_has.empty()) {
      EXPECT_EQ(r.out, "") << label;
    } else {
      EXPECT_NE(r.out.find(c.stdout_has), std::string::npos) << label << ": " << r.out;
    }
    if (c.stderr_has.empty()) {
      EXPECT_EQ(r.err, "") << label;
    } else {
      EXPECT_NE(r.err.find(c.stderr_has), std::string::npos) << label << ": " << r.err;
    }
  }
}

TEST(Program, FailureReportSurvivesClosedStandardError) {
  // The report cannot be written; the status must still say failure.
  auto r = j8::process::run_capture(
      {"/bin/sh", "-c", std::string("exec 2>&-; \"") + J8_PROGRAM + "\" install; echo $?"});
  EXPECT_EQ(r.out, "1\n");
}

// Printing the version or the help starts no thread: the command line is
// read before the runtime is built, and its workers start only for work.
TEST(Program, VersionAndHelpStartNoThreads) {
  if (!j8::process::run_capture({"strace", "-qq", "-o", "/dev/null", "true"}).status.success())
    GTEST_SKIP() << "strace cannot trace here";
  for (std::string arg : {"--version", "--help"}) {
    j8::process::CaptureOptions opts;
    opts.timeout = std::chrono::seconds(60);
    // The leak check at exit runs in a thread of its own.
    opts.env_changes["ASAN_OPTIONS"] = "detect_leaks=0";
    auto r = j8::process::run_capture({"strace", "-f", "-qq", "-e", "trace=clone,clone3", J8_PROGRAM, arg}, opts);
    EXPECT_EQ(r.status.code, 0) << arg << ": " << r.err;
    EXPECT_EQ(r.err.find("CLONE_THREAD"), std::string::npos) << arg << ": " << r.err;
  }
}

// Every command starts the same program: libcurl, libarchive, XCB and libpulse, with
// the libraries they pull in, are opened by the code that first calls them,
// not by the loader at each start.
TEST(Program, StartsWithoutLoadingHttpsTarOrX11Libraries) {
  j8::process::CaptureOptions opts;
  opts.timeout = std::chrono::seconds(60);
  opts.env_changes["LD_DEBUG"] = "files";
  auto r = j8::process::run_capture({J8_PROGRAM, "--version"}, opts);
  ASSERT_EQ(r.status.code, 0) << r.err;
  ASSERT_NE(r.err.find("file=libc.so.6"), std::string::npos) << "the loader wrote no list: " << r.err;
  for (std::string lib : {"libcurl", "libarchive", "libxml2", "libgnutls", "libxcb", "libXau", "libXdmcp", "libpulse",
                          "libdbus", "libsndfile"})
    EXPECT_EQ(r.err.find("file=" + lib), std::string::npos) << lib << " loaded at start";
}

// A stand-in for this computer's daemon on 127.0.0.1: "error" answers every
// request 500 with the daemon's JSON error body; "silent" reads the request
// and never answers.
constexpr std::string_view kStandIn = R"py(
import socket, sys, threading
mode, port = sys.argv[1], int(sys.argv[2])
srv = socket.socket()
srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
srv.bind(("127.0.0.1", port))
srv.listen(64)
print("ready", flush=True)
held = []
def serve(c):
    data = b""
    while b"\r\n\r\n" not in data:
        b = c.recv(65536)
        if not b:
            return
        data += b
    if mode == "silent":
        held.append(c)
        return
    body = b'{"error":"internal","message":"the stand-in refuses everything"}'
    c.sendall(b"HTTP/1.1 500 Internal Server Error\r\ncontent-type: application/json\r\n"
              b"content-length: %d\r\nconnection: close\r\n\r\n%s" % (len(body), body))
    c.close()
while True:
    c, _ = srv.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)py";

class StandIn {
 public:
  StandIn(const stdfs::path& dir, const std::string& mode, std::uint16_t port) {
    std::ofstream(dir / "standin.py") << kStandIn;
    j8::process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", (dir / "standin.py").string(), mode, std::to_string(port)};
    o.out = j8::process::Stdio::Pipe;
    child_ = j8::process::spawn(o);
    std::string said;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (said.find("ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(child_.stdout_fd(), buf, sizeof buf);
      if (n <= 0) break;
      said.append(buf, static_cast<std::size_t>(n));
    }
    ready_ = said.find("ready") != std::string::npos;
  }
  ~StandIn() {
    child_.kill_group(SIGKILL);
    child_.wait();
  }
  bool ready() const { return ready_; }

 private:
  j8::process::Child child_;
  bool ready_ = false;
};

// The commands as a person runs them on a computer without Tailscale, whose
// daemon port and R8 Aririre dial port are the test's own.
class CommandTexts : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = stdfs::temp_directory_path() / ("j8-e2e-texts-" + std::to_string(::getpid()));
    stdfs::remove_all(home_);
    stdfs::create_directories(home_ / "J8");
    stdfs::create_directories(home_ / "run");
    stdfs::permissions(home_ / "run", stdfs::perms::owner_all);
    port_ = j8::e2e::free_port();
    dial_ = j8::e2e::free_port();
    std::ofstream(home_ / "J8" / "connect.json") << R"({"local_port":)" << dial_ << "}";
    std::ofstream(home_ / "a-file") << "hello";
  }
  void TearDown() override { stdfs::remove_all(home_); }

  // `wrapper`: a program that runs j8 (strace), before it on the line.
  j8::process::CaptureResult j8(const std::vector<std::string>& args, bool leaks_checked = true,
                                const std::vector<std::string>& wrapper = {}) const {
    std::vector<std::string> argv = wrapper;
    argv.push_back(J8_PROGRAM);
    argv.insert(argv.end(), args.begin(), args.end());
    j8::process::CaptureOptions o;
    o.timeout = 120s;
    o.env_changes["XDG_CONFIG_HOME"] = home_.string();
    o.env_changes["XDG_RUNTIME_DIR"] = (home_ / "run").string();
    o.env_changes["HOME"] = home_.string();
    o.env_changes["PATH"] = "/usr/bin:/bin";
    o.env_changes["J8_DAEMON_PORT"] = std::to_string(port_);
    o.env_changes["J8_NO_NOTIFY"] = "1";
    for (const char* unset : {"J8_LOG", "J8_CONNECT_ONLY", "J8_CLIENT_APPROVAL_WAIT_S", "INVOCATION_ID"})
      o.env_changes[unset] = std::nullopt;
    // `j8 daemon` that cannot bind leaves its half-built state to the exit;
    // this test reads what it prints.
    if (!leaks_checked) o.env_changes["ASAN_OPTIONS"] = "detect_leaks=0";
    return j8::process::run_capture(argv, o);
  }

  stdfs::path home_;
  std::uint16_t port_ = 0;
  std::uint16_t dial_ = 0;
};

// A copy that fails before it lists (here no daemon answers to name the
// device) stops the walk of the folder here that it started meanwhile,
// rather than wait at exit for a walk no one reads.
TEST_F(CommandTexts, ACopyThatFailsEarlyStopsItsFolderWalk) {
  const stdfs::path big = home_ / "big";
  for (int d = 0; d < 100; ++d) {
    stdfs::create_directories(big / ("d" + std::to_string(d)));
    for (int f = 0; f < 500; ++f) std::ofstream(big / ("d" + std::to_string(d)) / ("f" + std::to_string(f)));
  }
  const stdfs::path opens = home_ / "opens";
  // The leak check at exit cannot run under a tracer.
  auto r = j8({"cp", "--no-progress", big.string(), "nosuch:/x"}, false,
              {"strace", "-f", "-qq", "-e", "trace=openat", "-o", opens.string()});
  EXPECT_EQ(r.status.code, 1) << r.err;
  EXPECT_NE(r.err.find("J8 is not running on this computer"), std::string::npos) << r.err;
  std::ifstream in(opens);
  static const std::regex folder_open(R"re(openat\([0-9]+, "d[0-9]+", [^)]*O_DIRECTORY)re");
  int folders = 0;
  for (std::string line; std::getline(in, line);) folders += std::regex_search(line, folder_open);
  EXPECT_LT(folders, 100) << "the walk ran to its end";
}

// Whatever state the daemon is in, a failure names the daemon's own address
// (never the port of this process's loopback gate), says what to do, and
// holds no debug dump or Boost source location.
TEST_F(CommandTexts, FailuresNameTheDaemonAndNothingInternal) {
  const std::string timed_out = "timed out (it may be waiting for a person to approve it on that machine).\n";
  const std::string not_running = "Error: J8 is not running on this computer (start it, then try again)\n";
  const std::string cp_local = (home_ / "a-file").string();
  struct Case {
    std::string state;  // "stopped", "error" or "silent"
    std::vector<std::string> args;
    std::vector<std::string> says;  // "{port}" stands for the daemon's port
    std::vector<std::string> never;
    bool leaks_checked = true;
  } cases[] = {
      {"stopped", {"policy"}, {"cannot reach j8 daemon on ", "(http://127.0.0.1:{port}/v1/policy)", "Is `j8 daemon` running"}},
      {"stopped", {"approvals"}, {"(http://127.0.0.1:{port}/v1/approvals)"}},
      {"stopped", {"kill", "on"}, {"(http://127.0.0.1:{port}/v1/kill)"}},
      {"stopped", {"audit"}, {"(http://127.0.0.1:{port}/v1/audit?limit=20)"}},
      {"stopped", {"account", "devices"}, {not_running}},
      {"stopped", {"cp", cp_local, "laptop:/tmp/x"}, {not_running}, {"unknown device"}},
      {"stopped", {"cp", "laptop:/tmp/x", cp_local}, {not_running}, {"unknown device"}},
      {"stopped",
       {"devices"},
       {"the computers of your J8 account are listed by `j8 account devices`",
        "could not run the tailscale CLI (not found on PATH); is Tailscale installed and on PATH?"}},
      {"error", {"policy"}, {"Error: http://127.0.0.1:{port}/v1/policy refused (internal): the stand-in refuses everything (HTTP 500)\n"}},
      {"error", {"approvals"}, {"http://127.0.0.1:{port}/v1/approvals refused (internal)"}},
      {"error", {"audit"}, {"http://127.0.0.1:{port}/v1/audit?limit=20 refused (internal)"}},
      {"error", {"connect"}, {"http://127.0.0.1:{port}/v1/connect refused (internal)"}},
      {"error", {"account", "devices"}, {"http://127.0.0.1:{port}/v1/account/devices refused (internal)"}},
      {"error", {"kill", "on"}, {"FAILED: the stand-in refuses everything (internal)"}},
      // The daemon's port is taken by the stand-in.
      {"error",
       {"daemon"},
       {"Error: binding 127.0.0.1:{port} (is another j8 daemon running?)", "    bind: Address already in use\n"},
       {},
       false},
      {"silent", {"policy"}, {"Error: request to ", timed_out}},
      {"silent", {"approvals"}, {timed_out}},
      {"silent", {"kill", "on"}, {timed_out}},
      {"silent", {"audit"}, {timed_out}},
      {"silent", {"connect"}, {timed_out}},
  };
  const std::vector<std::string> never_anywhere = {"{ kind:", "TransportError", "/usr/include/", "[system:", " at /"};
  const std::regex loopback(R"(127\.0\.0\.1:(\d+))");

  for (std::string state : {"stopped", "error", "silent"}) {
    std::unique_ptr<StandIn> standin;
    if (state != "stopped") {
      standin = std::make_unique<StandIn>(home_, state, port_);
      ASSERT_TRUE(standin->ready()) << state;
    }
    // The time-outs are waited out side by side.
    std::vector<const Case*> rows;
    for (const auto& c : cases)
      if (c.state == state) rows.push_back(&c);
    std::vector<j8::process::CaptureResult> results(rows.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < rows.size(); ++i)
      threads.emplace_back([&, i] { results[i] = j8(rows[i]->args, rows[i]->leaks_checked); });
    for (auto& t : threads) t.join();

    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Case& c = *rows[i];
      const auto& r = results[i];
      std::string label = state + ": j8";
      for (const auto& a : c.args) label += " " + a;
      const std::string printed = r.out + r.err;
      EXPECT_NE(r.status.code, 0) << label << "\n" << printed;
      for (std::string want : c.says) {
        if (auto at = want.find("{port}"); at != std::string::npos) want.replace(at, 6, std::to_string(port_));
        EXPECT_NE(printed.find(want), std::string::npos) << label << ": wants " << want << "\n" << printed;
      }
      for (const auto& bad : c.never) EXPECT_EQ(printed.find(bad), std::string::npos) << label << "\n" << printed;
      for (const auto& bad : never_anywhere)
        EXPECT_EQ(printed.find(bad), std::string::npos) << label << ": holds " << bad << "\n" << printed;
      for (auto m = std::sregex_iterator(printed.begin(), printed.end(), loopback); m != std::sregex_iterator(); ++m)
        EXPECT_EQ((*m)[1].str(), std::to_string(port_)) << label << ": names a port not the daemon's\n" << printed;
    }
  }
}

class DaemonInATerminal : public j8::e2e::TailnetFixture {
 protected:
  DaemonInATerminal() : TailnetFixture("term") {}
};

// Started in a terminal without a service manager, the daemon that sees
// Tailscale come up restarts in place: the same process, still in the
// terminal's foreground, so Ctrl-C ends it and nothing is left running.
TEST_F(DaemonInATerminal, RestartsInPlaceWhenTailscaleAppearsAndCtrlCEndsIt) {
  const stdfs::path later = home_ / "later";
  stdfs::create_directories(later);
  stdfs::rename(home_ / "bin" / "tailscale", later / "tailscale");
  stdfs::create_directories(home_ / "run");
  stdfs::permissions(home_ / "run", stdfs::perms::owner_all);

  // Waits for it to listen, makes the fake `tailscale` appear, waits for the
  // tailnet listener, and types Ctrl-C.
  const boost::json::array plan = {
      {{"output", "listening on http://127.0.0.1:"}, {"within", 90}, {"as", "connect_only"}},
      {{"rename", {(later / "tailscale").string(), (home_ / "bin" / "tailscale").string()}}},
      {{"output", "listening on http://100.64.0.1:"}, {"within", 120}, {"as", "tailnet"}},
      {{"output", "computer use: helper"}, {"count", 2}, {"within", 60}, {"as", "started"}},
      {{"settle", 3}},
      {{"running", "running"}},
      {{"foreground", "foreground"}},
      {{"type", "\x03"}, {"as", "typed"}},
      {{"exit_within", 60}},
  };
  j8::process::CaptureOptions o;
  o.timeout = 400s;
  o.env_changes["XDG_CONFIG_HOME"] = home_.string();
  o.env_changes["XDG_RUNTIME_DIR"] = (home_ / "run").string();
  o.env_changes["HOME"] = home_.string();
  o.env_changes["PATH"] = (home_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
  o.env_changes["J8_DAEMON_PORT"] = std::string(j8::e2e::kTailnetPort);
  o.env_changes["J8_NO_NOTIFY"] = "1";
  for (const char* unset : {"J8_LOG", "J8_CONNECT_ONLY", "INVOCATION_ID", "J8_TEST_JOIN_CRASH"})
    o.env_changes[unset] = std::nullopt;
  auto r = j8::process::run_capture(j8::e2e::pty_argv(plan, ns_->in_ns({J8_PROGRAM, "daemon"})), o);
  ASSERT_TRUE(r.status.success()) << r.err << r.out;
  auto res = boost::json::parse(r.out).as_object();
  const std::string log(res.at("out").as_string());
  EXPECT_TRUE(res.at("connect_only").as_bool()) << log;
  EXPECT_TRUE(res.at("tailnet").as_bool()) << log;
  EXPECT_TRUE(res.at("started").as_bool()) << log;
  EXPECT_NE(log.find("restarting j8d: Tailscale is up now"), std::string::npos) << log;
  // The process the terminal started is the one serving, in its foreground.
  EXPECT_TRUE(res.at("running").as_bool()) << log;
  EXPECT_TRUE(res.at("foreground").as_bool()) << log;
  ASSERT_TRUE(res.at("exit").is_int64()) << log;
  EXPECT_EQ(res.at("exit").as_int64(), 0) << log;
  EXPECT_EQ(log.find("cannot run"), std::string::npos) << log;
  EXPECT_EQ(log.find("cannot restart"), std::string::npos) << log;
  // No replacement went on in the background after Ctrl-C.
  auto after = ns_->exec({"curl", "-s", "-m", "5", "-o", "/dev/null", "http://100.64.0.1:7313/v1/info"});
  EXPECT_EQ(after.status.code, 7) << "something still listens on the tailnet address";
}

}  // namespace

// GET /v1/terminal through the real daemon, with a WebSocket client of the
// test's own (Python's websockets) typing into real shells: input and output,
// resizes seen by `stty size`, the exit message and close frame, the idle
// limit, the eight terminal slots, the refusals and the kill switch, and the
// shell's whole session (a background job too) ended when the caller goes.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// Runs a real daemon for each test and lets a Python peer play a named scenario against its
// terminals. A test calls start() first, then peer(), whose printed lines and exit status carry
// the client's side of the verdict. The daemon's side is read from its audit log, where each
// terminal's end leaves a record. The tests that leave background jobs behind also check by pid
// that those processes are gone.
class TerminalTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_* needs it. With `allow_run` false no policy is put, so the daemon
  // keeps the one it starts with.
  void start(std::map<std::string, std::optional<std::string>> env = {}, bool allow_run = true) {
    j8::e2e::write_script(temp_.path() / "bin", "pkcheck", "exit 0");
    j8::e2e::write_script(temp_.path() / "bin", "systemd-inhibit", "exit 1");
    stdfs::create_directories(home_);
    daemon_ = std::make_unique<j8::e2e::Daemon>(temp_.path(), std::to_string(port_));
    daemon_->env["PATH"] = (temp_.path() / "bin").string() + ":/usr/bin:/bin";
    daemon_->env["HOME"] = home_.string();
    // Applied last, so a test's own entry replaces PATH or HOME from above.
    for (auto& [k, v] : env) daemon_->env[k] = v;
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
    if (!allow_run) return;
    // Goes over HTTP, so the daemon must be up by now. The body is thrown away and only the status
    // printed, which lets the whole output be compared with "200".
    auto policy = j8::e2e::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                                "content-type: application/json", "--data-binary", R"({"default":{"run":"allow"}})",
                                url("/v1/policy")});
    ASSERT_EQ(policy.out, "200");
  }
  std::string url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // The peer's lines; the test fails on each FAIL line and on a bad exit.
  std::string peer(const std::string& scenario, const std::string& pid_file = {}) {
    std::vector<std::string> argv{"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/tests/e2e/data/terminal_peer.py",
                                  std::to_string(port_), scenario, home_.string()};
    if (!pid_file.empty()) argv.push_back(pid_file);
    auto r = j8::e2e::run(argv, 120s);
    // EXPECT rather than ASSERT: the output is still returned for the caller to read.
    EXPECT_EQ(r.status.code, 0) << scenario << ":\n" << r.out << r.err << "\n" << daemon_->drain();
    EXPECT_EQ(r.out.find("FAIL"), std::string::npos) << r.out;
    return r.out;
  }

  // The session-end records written so far.
  std::vector<boost::json::object> session_ends() {
    std::vector<boost::json::object> out;
    for (auto& r : j8::e2e::audit_records(daemon_->audit_path())) {
      // Other records share the endpoint, such as the opening request's, so the decision has to
      // match too.
      if (j8::e2e::str(r, "decision") == "session-end" && j8::e2e::str(r, "endpoint") == "/v1/terminal") out.push_back(r);
    }
    return out;
  }
  // Looks at once, then every 100 ms for up to 20 s, as the record may come after the peer has
  // exited. Only the start of the result is compared. The whole log is read each time, so an
  // earlier session's record matches as well.
  bool session_end_says(const std::string& start) {
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      for (auto& r : session_ends()) {
        if (j8::e2e::str(r, "result").rfind(start, 0) == 0) return true;
      }
    }
    return false;
  }

  j8::fs::test::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  stdfs::path home_ = temp_.path() / "home";
  std::uint16_t port_ = j8::e2e::free_port();
  // Declared last, so it is destroyed before temp_, whose folder it works in.
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

using j8::e2e::ends_within;

TEST_F(TerminalTest, RelaysInputOutputResizesAndTheExit) {
  start();
  peer("session");
  peer("signal");
  peer("default");
  EXPECT_TRUE(session_end_says("shell exited, exit code 3, ")) << daemon_->drain();
  // 137 is 128 + 9, the usual code for a death by SIGKILL.
  EXPECT_TRUE(session_end_says("shell exited, exit code 137, "));
  bool noted = false;
  for (auto& r : j8::e2e::audit_records(daemon_->audit_path())) {
    if (j8::e2e::str(r, "endpoint") == "/v1/terminal" && j8::e2e::str(r, "result") == "shell=/bin/bash 100x30") noted = true;
  }
  EXPECT_TRUE(noted) << "the opening request's note";
  // Runs after the waits above, so there are records to check; an empty list would pass unseen.
  for (auto& r : session_ends()) {
    EXPECT_EQ(j8::e2e::str(r, "method"), "WS");
    EXPECT_EQ(j8::e2e::str(r, "scope"), "run");
  }
}

TEST_F(TerminalTest, DeliversOutputWholeToASlowReaderAndEndsWhenItGoes) {
  start();
  peer("slow");
  EXPECT_TRUE(session_end_says("shell exited, exit code 5, ")) << daemon_->drain();
  EXPECT_TRUE(session_end_says("disconnected, exit code ")) << daemon_->drain();
}

TEST_F(TerminalTest, AnswersTheFirstCursorQueryItself) {
  start();
  peer("cursor");
}

TEST_F(TerminalTest, WaitsForTheApprovalOfAPersonWhenAsked) {
  start({}, false);
  peer("approval");
}

TEST_F(TerminalTest, RefusesBadChoicesAndTheNinthTerminal) {
  start();
  peer("refusals");
  peer("slots");
}

TEST_F(TerminalTest, EndsTheShellsWholeSessionWhenTheCallerGoesOrTheShellExits) {
  start();
  struct Case {
    std::string scenario;
    std::string summary;
  };
  // The summaries differ, so the first round's record cannot satisfy the second.
  for (const Case& c : {Case{"background", "disconnected, exit code "}, Case{"leftover", "shell exited, exit code 4, "}}) {
    auto out = peer(c.scenario);
    auto at = out.find("pid ");
    ASSERT_NE(at, std::string::npos) << out;
    // stoi stops at the first character after the digits: "pid 4711\n" gives 4711.
    const pid_t job = std::stoi(out.substr(at + 4));
    const bool gone = ends_within(job, 20s);
    // Cleans up after a failure; `gone` is already settled, so the kill cannot hide it.
    if (!gone) ::kill(job, SIGKILL);
    EXPECT_TRUE(gone) << c.scenario << ": the background job outlived its terminal";
    EXPECT_TRUE(session_end_says(c.summary)) << daemon_->drain();
  }
}

TEST_F(TerminalTest, StoppingTheDaemonEndsItsTerminalsShells) {
  start();
  const stdfs::path pid_file = temp_.path() / "job-pid";
  // peer() blocks until its scenario ends, so it runs aside, and the pid comes through a file
  // instead of its output.
  auto held = std::async(std::launch::async, [&] { return peer("background", pid_file.string()); });
  // 400 waits of 50 ms: about 20 s at most.
  for (int i = 0; i < 400 && !stdfs::exists(pid_file); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(stdfs::exists(pid_file));
  pid_t job = 0;
  std::ifstream(pid_file) >> job;
  // An empty file leaves 0, and kill(0, ...) would hit the test's own process group.
  ASSERT_GT(job, 0);
  daemon_->signal(SIGTERM);
  ASSERT_TRUE(daemon_->wait_exit(60s)) << daemon_->log();
  held.get();
  const bool gone = ends_within(job, 20s);
  if (!gone) ::kill(job, SIGKILL);
  EXPECT_TRUE(gone) << "a terminal's background job outlived the daemon";
}

TEST_F(TerminalTest, TheIdleLimitEndsTheSession) {
  start({{"J8_TEST_TERMINAL_IDLE_S", "3"}});
  peer("idle");
  // 129 is 128 + 1, the usual code for a death by SIGHUP.
  EXPECT_TRUE(session_end_says("idle timeout, exit code 129, "));
}

TEST_F(TerminalTest, TheKillSwitchEndsTheSessionAndRefusesNewOnes) {
  start();
  peer("kill");
  EXPECT_TRUE(session_end_says("kill switch, exit code "));
}

}  // namespace

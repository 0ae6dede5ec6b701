// `j8 clip-sync` between two displays of the test's own: daemon B (its own
// host name, desk-b) on display B, the command on display A, which reaches
// B through a fake tailscale that names desk-b at 127.0.0.1. xclip is the
// other program on both clipboards.
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "tests/e2e/clipboard_display.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using j8::e2e::png_tool;
using j8::e2e::read_file;
using j8::e2e::write_file;

class ClipSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.ready() && b_.ready()) << "Xvfb did not start";
    home_ = stdfs::path(::testing::TempDir()) / ("clip_sync_e2e_" + std::to_string(::getpid()));
    stdfs::remove_all(home_);
    stdfs::create_directories(home_ / "bin");
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    j8::e2e::write_script(home_ / "ts", "tailscale", j8::e2e::kLoopbackDeskBTailscale);
    port_ = j8::e2e::free_port();
    start_b();
  }
  void TearDown() override {
    if (client_) {
      client_->kill_group(SIGKILL);
      client_->wait();
    }
    if (daemon_) daemon_->stop(SIGKILL);
    stdfs::remove_all(home_);
  }

  void start_b(bool set_policy = true) {
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_, std::to_string(port_));
    daemon_->argv = {"unshare", "--uts", "sh", "-c", "hostname desk-b && exec \"$0\" daemon", J8_PROGRAM};
    daemon_->env["HOME"] = home_.string();
    daemon_->env["DISPLAY"] = b_.name();
    daemon_->env["PATH"] = (home_ / "bin").string() + ":/usr/bin:/bin";
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
    if (!set_policy) return;
    auto r = j8::e2e::run({"curl", "-s", "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                           R"({"default":{"observe":"allow","control":"allow"}})",
                           "http://127.0.0.1:" + std::to_string(port_) + "/v1/policy"});
    ASSERT_NE(r.out.find("\"control\":\"allow\""), std::string::npos) << r.out;
  }

  // `j8 clip-sync desk-b <args>` on display A, its output in out.txt and err.txt.
  void start_client(std::vector<std::string> args) {
    j8::process::SpawnOptions o;
    o.argv = {J8_PROGRAM, "clip-sync", "desk-b"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env_changes = {{"DISPLAY", a_.name()},
                     {"HOME", home_.string()},
                     {"XDG_CONFIG_HOME", home_.string()},
                     {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                     {"J8_DAEMON_PORT", std::to_string(port_)},
                     {"PATH", (home_ / "ts").string() + ":/usr/bin:/bin"}};
    o.out = j8::process::Stdio::Pipe;
    o.err = j8::process::Stdio::Pipe;
    client_ = std::make_unique<j8::process::Child>(j8::process::spawn(o));
  }

  // Reads the client's output until `text` shows up in `which` (stdout or
  // stderr) or 30 s pass.
  bool client_says(const std::string& text, bool on_stderr = true) {
    return output_.says(*client_, text, on_stderr, 30s);
  }
  void drain() { output_.drain(*client_); }
  int client_exit() {
    auto s = client_->wait();
    drain();
    return s.code.value_or(-1);
  }

  bool holds(j8::e2e::XDisplay& d, const std::string& want, const std::string& target = "UTF8_STRING") {
    return j8::e2e::holds(d, want, target);
  }

  j8::e2e::XDisplay a_, b_;
  stdfs::path home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
  std::unique_ptr<j8::process::Child> client_;
  j8::e2e::ProgramOutput output_;
  std::string& out_ = output_.out;
  std::string& err_ = output_.err;
};

TEST_F(ClipSyncTest, TextAndImagesBothWaysWithoutEchoes) {
  write_file(home_ / "a.txt", "already on A");
  a_.xclip_in(home_ / "a.txt");
  start_client({"--seconds", "60"});
  ASSERT_TRUE(client_says("connected to desk-b", false)) << out_ << err_;
  // What was there before the start is not sent.
  std::this_thread::sleep_for(1s);
  EXPECT_NE(b_.xclip_out().out, "already on A");

  write_file(home_ / "a2.txt", "copied on A ✓");
  a_.xclip_in(home_ / "a2.txt");
  EXPECT_TRUE(holds(b_, "copied on A ✓")) << out_ << err_;
  write_file(home_ / "b.txt", "copied on B — ü");
  b_.xclip_in(home_ / "b.txt");
  EXPECT_TRUE(holds(a_, "copied on B — ü")) << out_ << err_;

  png_tool({"make", "120", "80", (home_ / "p.png").string()});
  a_.xclip_in(home_ / "p.png", "image/png");
  for (int i = 0; i < 200 && b_.xclip_out("TARGETS").out.find("image/png") == std::string::npos; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  write_file(home_ / "got.png", b_.xclip_out("image/png").out);
  EXPECT_EQ(png_tool({"pixels", (home_ / "got.png").string()}), png_tool({"pixels", (home_ / "p.png").string()}));
  ASSERT_TRUE(client_says("sent image 120x80", false)) << out_;

  std::this_thread::sleep_for(2s);
  drain();
  // Each change crossed once: nothing came back to the side it came from.
  EXPECT_EQ(out_.find("sent text (15 chars)"), std::string::npos) << out_;  // B's text, received on A
  EXPECT_NE(out_.find("received text (15 chars) from desk-b"), std::string::npos) << out_;
  EXPECT_EQ(b_.xclip_out("TARGETS").out.find("UTF8_STRING"), std::string::npos);
  client_->kill_group(SIGINT);
  EXPECT_EQ(client_exit(), 0) << err_;
  EXPECT_NE(err_.find("clipboard sync ended: stopped"), std::string::npos) << err_;
}

TEST_F(ClipSyncTest, PushPullAndTextOnly) {
  write_file(home_ / "b.txt", "waiting on B");
  b_.xclip_in(home_ / "b.txt");
  start_client({"--pull", "--seconds", "15"});
  EXPECT_TRUE(holds(a_, "waiting on B")) << out_ << err_;
  EXPECT_EQ(client_exit(), 0) << err_;
  EXPECT_NE(err_.find("clipboard sync ended: time is up"), std::string::npos) << err_;

  out_.clear();
  err_.clear();
  write_file(home_ / "a.txt", "pushed from A");
  a_.xclip_in(home_ / "a.txt");
  start_client({"--push", "--seconds", "15"});
  EXPECT_TRUE(holds(b_, "pushed from A")) << out_ << err_;
  EXPECT_EQ(client_exit(), 0);

  out_.clear();
  err_.clear();
  start_client({"--no-images", "--seconds", "30"});
  ASSERT_TRUE(client_says("connected to desk-b", false)) << out_ << err_;
  png_tool({"make", "10", "10", (home_ / "p.png").string()});
  a_.xclip_in(home_ / "p.png", "image/png");
  EXPECT_TRUE(client_says("not sent: image unsupported_format (400 bytes)", false)) << out_;
  EXPECT_EQ(b_.xclip_out("TARGETS").out.find("image/png"), std::string::npos);
}

TEST_F(ClipSyncTest, ReconnectsAfterARestartAndStopsOnTheKillSwitch) {
  start_client({});
  ASSERT_TRUE(client_says("connected to desk-b", false)) << out_ << err_;
  daemon_->stop(SIGKILL);
  ASSERT_TRUE(client_says("clipboard sync ended: connection closed")) << err_;
  ASSERT_TRUE(client_says("clipboard sync: reconnecting in 1 s...")) << err_;
  // Copied while the link is down: not the new session's starting state.
  write_file(home_ / "down.txt", "copied during the outage");
  a_.xclip_in(home_ / "down.txt");
  start_b(false);
  ASSERT_TRUE(client_says("clipboard sync: reconnected to desk-b")) << err_;
  EXPECT_TRUE(holds(b_, "copied during the outage")) << out_ << err_;
  write_file(home_ / "a.txt", "after the restart");
  a_.xclip_in(home_ / "a.txt");
  EXPECT_TRUE(holds(b_, "after the restart")) << err_;

  auto k = j8::e2e::run({"curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                         R"({"engaged":true})", "http://127.0.0.1:" + std::to_string(port_) + "/v1/kill"});
  EXPECT_EQ(client_exit(), 0) << err_;
  EXPECT_NE(err_.find("clipboard sync ended: connection closed (the kill switch is engaged on that machine)"),
            std::string::npos)
      << err_;
}

// The command stopped until the daemon ends the link for silence: a copy
// made on B meanwhile reaches A once the command is back and reconnected.
TEST_F(ClipSyncTest, ACopyOnTheDaemonsSideDuringAnOutageArrives) {
  start_client({});
  ASSERT_TRUE(client_says("connected to desk-b", false)) << out_ << err_;
  client_->kill_group(SIGSTOP);
  // The daemon ends the session at its ping 60 s after the start (its close
  // waits for the stopped command's answer, so nothing says so until then).
  std::this_thread::sleep_for(66s);
  write_file(home_ / "b.txt", "copied on B during the outage");
  b_.xclip_in(home_ / "b.txt");
  client_->kill_group(SIGCONT);
  ASSERT_TRUE(client_says("clipboard sync: reconnected to desk-b")) << err_;
  EXPECT_TRUE(daemon_->wait_for("ended: no traffic for 50 s", 10s)) << daemon_->log();
  EXPECT_TRUE(holds(a_, "copied on B during the outage")) << out_ << err_;
}

// As the self-test runs it: a link with nothing to sync but the pings
// outlives the reader's 35-s wait and still carries a late copy.
TEST_F(ClipSyncTest, AnIdleLinkStaysUpUntilTimeIsUp) {
  start_client({"--no-images", "--seconds", "44", "--reconnect-timeout", "0"});
  ASSERT_TRUE(client_says("connected to desk-b", false)) << out_ << err_;
  std::this_thread::sleep_for(38s);
  write_file(home_ / "late.txt", "copied after 38 s of quiet");
  a_.xclip_in(home_ / "late.txt");
  EXPECT_TRUE(holds(b_, "copied after 38 s of quiet")) << out_ << err_;
  EXPECT_EQ(client_exit(), 0) << err_;
  EXPECT_NE(err_.find("clipboard sync ended: time is up"), std::string::npos) << err_;
  EXPECT_EQ(err_.find("no answer"), std::string::npos) << err_;
}

// Once a copy has crossed, neither side's polling asks the copying
// program for its data again while nobody copies anything.
TEST_F(ClipSyncTest, AnUnchangedClipboardIsNotReadAgain) {
  start_client({"--seconds", "60"});
  ASSERT_TRUE(client_says("connected to desk-b", false)) << out_ << err_;
  struct Side {
    const char* name;
    const char* log;
    j8::e2e::XDisplay& from;
    j8::e2e::XDisplay& to;
  };
  for (const Side& side : {Side{"the command's", "a.log", a_, b_}, Side{"the daemon's", "b.log", b_, a_}}) {
    SCOPED_TRACE(side.name);
    std::string text = std::string("copied for ") + side.name + " poll";
    write_file(home_ / "idle.txt", text);
    auto log = home_ / side.log;
    side.from.xclip_in(home_ / "idle.txt", "UTF8_STRING", log);
    ASSERT_TRUE(holds(side.to, text)) << out_ << err_;
    auto requests = [&] {
      std::string l = read_file(log);
      std::size_t n = 0;
      for (auto at = l.find("selection request number"); at != std::string::npos;
           at = l.find("selection request number", at + 1)) {
        ++n;
      }
      return n;
    };
    std::this_thread::sleep_for(1s);
    std::size_t settled = requests();
    std::this_thread::sleep_for(3s);  // ten polls
    EXPECT_EQ(requests(), settled) << read_file(log);
  }
}

TEST_F(ClipSyncTest, FirstAttemptFailureIsFatal) {
  daemon_->stop(SIGKILL);
  start_client({});
  EXPECT_NE(client_exit(), 0);
  EXPECT_NE(err_.find("connecting to desk-b"), std::string::npos) << err_;
  EXPECT_NE(err_.find("cannot open the clipboard connection to desk-b: "), std::string::npos) << err_;
  EXPECT_EQ(err_.find("reconnecting"), std::string::npos) << err_;
}

}  // namespace

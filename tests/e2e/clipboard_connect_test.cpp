// `j8 clip-sync` to a device of the same account reached through R8
// Aririre running directly on the home network: two real daemons in their
// own network namespaces (Z8 Idadar mode), the owner's daemon on display B,
// the member's clip-sync on display A (under a host name of its own, so the
// two ends have different origins), its WebSocket carried by the member's
// dial endpoint. xclip is the other program on both clipboards.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/clipboard_display.hpp"
#include "tests/e2e/support/home_network.hpp"
#include "tests/e2e/support/own_network.hpp"

namespace {

using namespace j8::e2e::home;
using namespace std::chrono_literals;
using j8::e2e::png_tool;
using j8::e2e::read_file;
using j8::e2e::write_file;

class ClipSyncOverConnect : public JoinedHomeNetworkTest {
 protected:
  ClipSyncOverConnect() : JoinedHomeNetworkTest("clipc") {}

  void TearDown() override {
    if (client_) {
      client_->kill_group(SIGKILL);
      client_->wait();
    }
    JoinedHomeNetworkTest::TearDown();
  }

  // The threads' stacks of the group's `j8` processes (the clip-sync
  // client), where gdb is at hand: the misses seen so far left a session
  // that neither sent nor answered for most of its minute.
  std::string client_stacks() {
    if (!client_ || !std::filesystem::exists("/usr/bin/gdb")) return "(no gdb)";
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      const std::string pid = e.path().filename().string();
      if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
      std::string stat = read_file(e.path() / "stat");
      auto close = stat.rfind(')');
      if (stat.find("(j8)") == std::string::npos || close == std::string::npos) continue;
      std::istringstream fields(stat.substr(close + 2));
      std::string state, ppid, pgrp;
      fields >> state >> ppid >> pgrp;
      if (pgrp != std::to_string(client_->pid())) continue;
      out += j8::e2e::thread_stacks(static_cast<pid_t>(std::stoi(pid)));
    }
    return out;
  }

  // Where the road and both daemons stood at a miss: the last one left the
  // client waiting for the answer to its upgrade, with nothing in the logs.
  std::string daemons_state() {
    auto info = member_->dial("owner", "/v1/info");
    return "\n--- a dial of the owner's /v1/info now: " + info.status + "\n--- the member's connect state:\n" +
           member_->connect_json() + "\n--- the member daemon:\n" + j8::e2e::thread_stacks(member_->pid()) +
           "\n--- the owner daemon:\n" + j8::e2e::thread_stacks(owner_->pid());
  }

  bool client_says(const std::string& text, bool on_stderr = true) {
    return output_.says(*client_, text, on_stderr, 60s);
  }
  void drain() { output_.drain(*client_); }

  j8::e2e::XDisplay a_, b_;
  std::unique_ptr<j8::process::Child> client_;
  j8::e2e::ProgramOutput output_;
  std::string& out_ = output_.out;
  std::string& err_ = output_.err;
};

constexpr std::string_view kSyncSteps = "info,j8::daemon::clipboard::sync=trace";

TEST_F(ClipSyncOverConnect, TextAndImagesBothWaysOnTheHomeNetwork) {
  ASSERT_TRUE(a_.ready() && b_.ready()) << "Xvfb did not start";
  // The owner's daemon serves its clipboard on display B.
  // Both sync sessions log their steps: a miss shows where each stood.
  two_computers({{"DISPLAY", b_.name()}, {"J8_LOG", std::string(kSyncSteps)}});
  if (HasFatalFailure()) return;
  auto allowed = owner_->j8({"policy", "set", "control", "allow", "--caller", "laptop"});
  ASSERT_EQ(allowed.status.code, 0) << allowed.out << allowed.err;
  ASSERT_EQ(member_->dial_until("owner", "/v1/info", "200").status, "200") << member_->log() << owner_->log();

  write_file(root_ / "before.txt", "already on A");
  a_.xclip_in(root_ / "before.txt");
  client_ = std::make_unique<j8::process::Child>(member_->spawn(
      {"unshare", "--uts", "sh", "-c", "hostname desk-a && exec \"$0\" clip-sync owner --seconds 60", J8_PROGRAM},
      {{"DISPLAY", a_.name()}, {"J8_LOG", std::string(kSyncSteps)}}));
  ASSERT_TRUE(client_says("connected to ", false)) << out_ << err_ << member_->log() << owner_->log();
  EXPECT_NE(err_.find("connecting to owner"), std::string::npos) << err_;

  // A to B, then B to A, text and a picture.
  write_file(root_ / "a.txt", "from A ✓");
  a_.xclip_in(root_ / "a.txt");
  // Both daemons' logs with the first miss: it has come only on loaded
  // machines, and the logs say which side held the clip. The client's own
  // log is what it has written by then, not only what a wait read.
  const bool a_to_b = j8::e2e::holds(b_, "from A ✓", "UTF8_STRING", 300);
  if (!a_to_b) drain();
  EXPECT_TRUE(a_to_b)
      << out_ << err_ << "\n--- member:\n" << member_->log() << "\n--- owner:\n" << owner_->log() << "\n"
      << client_stacks() << daemons_state();
  write_file(root_ / "b.txt", "from B");
  b_.xclip_in(root_ / "b.txt");
  EXPECT_TRUE(j8::e2e::holds(a_, "from B", "UTF8_STRING", 300)) << out_ << err_;
  png_tool({"make", "320", "200", (root_ / "p.png").string()});
  const std::string want = png_tool({"pixels", (root_ / "p.png").string()});
  b_.xclip_in(root_ / "p.png", "image/png");
  bool arrived = false;
  for (int i = 0; i < 300 && !arrived; ++i) {
    auto r = a_.xclip_out("image/png");
    if (r.status.success() && !r.out.empty()) {
      write_file(root_ / "got.png", r.out);
      arrived = png_tool({"pixels", (root_ / "got.png").string()}) == want;
    }
    if (!arrived) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(arrived) << out_ << err_;
  EXPECT_TRUE(client_says("received image 320x200 from ", false)) << out_;
  // The owner audits the session as the member's, come over Z8 Idadar.
  client_->kill_group(SIGINT);
  client_->wait();
  drain();
  EXPECT_NE(err_.find("clipboard sync ended: stopped"), std::string::npos) << err_;
  bool recorded = false;
  for (int i = 0; i < 100 && !recorded; ++i) {
    for (const auto& r : audited(*owner_, device_node(member_id_), "/v1/clipboard/sync")) {
      recorded = recorded || r == R"("direct","session-end",200)";
    }
    if (!recorded) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(recorded) << out_ << err_;
}

// The member's clip-sync reaches display A only by its file socket. A test
// binary in a network of its own (the app's) once started an Xvfb that took
// A's number there, since A's abstract socket is not seen from it, and
// replaced that file: the client lost display A halfway through its test.
TEST(OwnNetworkDisplay, AnXServerStartedInAnOwnNetworkLeavesTheFileSocketOfADisplayOutside) {
  j8::e2e::XDisplay a;
  ASSERT_TRUE(a.ready()) << "Xvfb did not start";
  const auto dimensions = [](const std::string& display, bool own_network) {
    std::vector<std::string> argv{"xdpyinfo", "-display", display};
    if (!own_network) argv.insert(argv.begin(), {"unshare", "--net"});
    j8::process::CaptureOptions o;
    o.timeout = 10s;
    auto r = j8::process::run_capture(argv, o);
    auto at = r.out.find("dimensions:");
    if (!r.status.success() || at == std::string::npos) return std::string("unreachable");
    std::istringstream line(r.out.substr(at + 11));
    std::string size;
    line >> size;
    return size;
  };
  ASSERT_EQ(dimensions(a.name(), false), "1280x720");

  // An own network holds only the thread that enters it and what that
  // thread starts itself.
  std::optional<j8::process::Child> inner;
  std::string inner_size, error;
  std::thread([&] {
    try {
      j8::e2e::enter_own_network();
      j8::process::SpawnOptions x;
      x.argv = {"Xvfb", a.name(), "-screen", "0", "640x480x24", "-nolisten", "tcp"};
      x.out = j8::process::Stdio::Null;
      x.err = j8::process::Stdio::Null;
      inner = j8::process::spawn(x);
      for (int i = 0; i < 100 && inner_size != "640x480"; ++i) {
        std::this_thread::sleep_for(100ms);
        inner_size = dimensions(a.name(), true);
      }
    } catch (const std::exception& e) {
      error = e.what();
    }
  }).join();
  ASSERT_EQ(error, "");
  EXPECT_EQ(inner_size, "640x480") << "the Xvfb in the own network did not take the number there";
  EXPECT_EQ(dimensions(a.name(), false), "1280x720") << "display A's file socket was taken";
  if (inner) {
    inner->kill_group(SIGKILL);
    inner->wait();
  }
}

}  // namespace

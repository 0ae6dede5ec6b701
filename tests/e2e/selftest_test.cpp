// `j8 selftest --peer desk-b` from display A against daemon B on display B
// (its own host name, reached through a fake tailscale at 127.0.0.1); jq
// reads the JSON report, b3sum checks the test file's hash, and Python
// makes the payload on its own from the run id.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "tests/e2e/clipboard_display.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

class SelftestE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(a_.ready() && b_.ready()) << "Xvfb did not start";
    home_ = stdfs::path(::testing::TempDir()) / ("selftest_e2e_" + std::to_string(::getpid()));
    stdfs::remove_all(home_);
    stdfs::create_directories(home_ / "bin");
    stdfs::create_directories(home_ / "tmp");
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    j8::e2e::write_script(home_ / "ts", "tailscale", j8::e2e::kLoopbackDeskBTailscale);
    port_ = j8::e2e::free_port();
    start_daemon({});
  }
  void TearDown() override {
    if (daemon_) daemon_->stop(SIGKILL);
    if (pulseaudio_) {
      pulseaudio_->kill_group(SIGKILL);
      pulseaudio_->wait();
    }
    stdfs::remove_all(home_);
  }

  void start_daemon(const std::map<std::string, std::string>& env) {
    if (daemon_) daemon_->stop(SIGKILL);
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_, std::to_string(port_));
    daemon_->argv = {"unshare", "--uts", "sh", "-c", "hostname desk-b && exec \"$0\" daemon", J8_PROGRAM};
    daemon_->env["HOME"] = home_.string();
    daemon_->env["DISPLAY"] = b_.name();
    daemon_->env["PATH"] = (home_ / "bin").string() + ":/usr/bin:/bin";
    for (const auto& [k, v] : env) daemon_->env[k] = v;
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
  }

  // A private PulseAudio with a null sink; the peer's daemon restarted on
  // it, so that it has its virtual microphone "j8_mic".
  void give_the_peer_audio() {
    stdfs::create_directories(home_ / "pulse");
    std::string server = "unix:" + (home_ / "pulse" / "native").string();
    j8::process::SpawnOptions o;
    o.argv = {"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--disable-shm=yes",
              "-L", "module-native-protocol-unix socket=" + (home_ / "pulse" / "native").string() + " auth-anonymous=1",
              "-L", "module-null-sink sink_name=speakers rate=48000"};
    o.env_changes = {{"HOME", (home_ / "pulse").string()}, {"XDG_RUNTIME_DIR", (home_ / "pulse").string()}};
    o.err = j8::process::Stdio::Null;
    pulseaudio_ = std::make_unique<j8::process::Child>(j8::process::spawn(o));
    auto pactl = [&] { return j8::e2e::run({"env", "PULSE_SERVER=" + server, "pactl", "info"}, 10s); };
    for (int i = 0; i < 100 && pactl().status.code != 0; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(pactl().status.code, 0) << "the test's PulseAudio did not start";
    start_daemon({{"PULSE_SERVER", server}});
    ASSERT_TRUE(daemon_->wait_for("voice service: ready")) << daemon_->log();
  }

  void set_policy(const std::string& policy) {
    auto r = j8::e2e::run({"curl", "-s", "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary", policy,
                           "http://127.0.0.1:" + std::to_string(port_) + "/v1/policy"});
    ASSERT_NE(r.out.find("\"default\""), std::string::npos) << r.out;
  }

  j8::process::CaptureResult selftest(std::vector<std::string> args) {
    std::vector<std::string> argv{J8_PROGRAM, "selftest"};
    argv.insert(argv.end(), args.begin(), args.end());
    j8::process::CaptureOptions o;
    o.env_changes = {{"DISPLAY", a_.name()},
                     {"HOME", home_.string()},
                     {"TMPDIR", (home_ / "tmp").string()},
                     {"XDG_CONFIG_HOME", home_.string()},
                     {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                     {"J8_DAEMON_PORT", std::to_string(port_)},
                     {"PATH", (home_ / "ts").string() + ":/usr/bin:/bin"}};
    o.timeout = 240s;
    return j8::process::run_capture(argv, o);
  }

  std::string jq(const std::string& filter, const std::string& json) {
    j8::process::CaptureOptions o;
    o.stdin_data = json;
    o.timeout = 30s;
    auto r = j8::process::run_capture({"jq", "-r", filter}, o);
    EXPECT_EQ(r.status.code.value_or(-1), 0) << r.err;
    while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }

  // Names the run left behind, on the peer's home and in this machine's
  // temporary folder.
  std::vector<std::string> leftovers() {
    std::vector<std::string> left;
    for (const auto& e : stdfs::directory_iterator(home_)) {
      if (e.path().filename().string().starts_with(".j8-selftest-")) left.push_back(e.path().string());
    }
    for (const auto& e : stdfs::recursive_directory_iterator(home_ / "tmp")) {
      if (e.path().filename().string().starts_with("j8-selftest-")) left.push_back(e.path().string());
    }
    return left;
  }

  j8::e2e::XDisplay a_, b_;
  stdfs::path home_;
  std::uint16_t port_ = 0;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
  std::unique_ptr<j8::process::Child> pulseaudio_;
};

TEST_F(SelftestE2e, FullRunPassesEveryPlannedCheckAndCleansUp) {
  set_policy(R"({"default":{"observe":"allow","control":"allow","files":"allow","files_write":"allow","run":"allow"}})");
  auto r = selftest({"--peer", "desk-b", "--full", "--json", "--allow-kill-test", "--kill-wait", "5"});
  ASSERT_EQ(r.status.code.value_or(-1), 0) << r.out << r.err;
  EXPECT_EQ(jq(".schema", r.out), "1");
  EXPECT_EQ(jq(".ok", r.out), "true");
  EXPECT_EQ(jq(".profile", r.out), "full");
  EXPECT_EQ(jq(".peer.name + \" \" + .peer.os", r.out), "desk-b linux");
  EXPECT_EQ(jq("[.checks[].id] | join(\",\")", r.out), "info,doctor,files,screenshot,clip,voice,stream,kill,run");
  // Doctor may warn on a machine without a service; nothing fails.
  EXPECT_EQ(jq("[.checks[] | select(.status == \"fail\")] | length", r.out), "0") << r.out;
  for (const char* id : {"info", "files", "screenshot", "clip", "kill", "run"}) {
    EXPECT_EQ(jq(std::string(".checks[] | select(.id == \"") + id + "\") | .status", r.out), "pass") << id << r.out;
  }
  EXPECT_EQ(jq(".checks[] | select(.id == \"stream\") | .status", r.out), "skip");
  // A peer without a sound server skips the voice loop, it does not fail it.
  EXPECT_EQ(jq(".checks[] | select(.id == \"voice\") | .status", r.out), "skip");
  EXPECT_EQ(jq(".checks[] | select(.id == \"voice\") | .detail | startswith(\"the peer has no virtual microphone: \")",
               r.out),
            "true")
      << r.out;
  EXPECT_EQ(jq(".checks[] | select(.id == \"stream\") | .detail", r.out),
            "the stream smoke test is not implemented for this operating system yet");
  EXPECT_EQ(jq(".counts.fail", r.out), "0");
  // Only the JSON on standard output; progress on standard error.
  EXPECT_EQ(r.out.front(), '{');
  EXPECT_NE(r.err.find("PASS     files"), std::string::npos) << r.err;

  // The payload, made again from the run id by an independent program, has
  // the BLAKE3 the report names.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(\.j8-selftest-([0-9a-f]{8})/up\.bin)"))) << r.err;
  auto payload = home_ / "payload.bin";
  auto py = j8::e2e::run({"/usr/bin/python3", "-c", R"(import sys
M = (1 << 64) - 1
s = 0x9E3779B97F4A7C15
for b in sys.argv[1].encode():
    s = (((s << 5) | (s >> 59)) & M) ^ b
s = s or 1
out = bytearray()
while len(out) < 1 << 20:
    s ^= s >> 12; s ^= (s << 25) & M; s ^= s >> 27
    out += ((s * 0x2545F4914F6CDD1D) & M).to_bytes(8, "little")
open(sys.argv[2], "wb").write(out[:1 << 20]))",
                         m[1].str(), payload.string()});
  ASSERT_EQ(py.status.code.value_or(-1), 0) << py.err;
  auto b3 = j8::e2e::run({"b3sum", "--no-names", payload.string()});
  ASSERT_EQ(b3.status.code.value_or(-1), 0) << b3.err;
  EXPECT_EQ(b3.out.substr(0, 64), jq(".checks[] | select(.id == \"files\") | .data.blake3", r.out));
  EXPECT_EQ(jq(".checks[] | select(.id == \"files\") | .data.bytes", r.out), "1048576");

  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
  // The kill switch is left disengaged.
  auto info = j8::e2e::run({"curl", "-s", "http://127.0.0.1:" + std::to_string(port_) + "/v1/info"});
  EXPECT_EQ(jq(".kill_switch | if type == \"object\" then .engaged else . end", info.out), "false");
}

// With a sound server on the peer, the test tone sent by `j8 voice` is
// recorded from the peer's virtual microphone by parec and measured.
TEST_F(SelftestE2e, VoiceLoopMeasuresTheProbeToneOnThePeersMicrophone) {
  give_the_peer_audio();
  set_policy(R"({"default":{"observe":"allow","control":"allow","files":"allow","files_write":"allow","run":"allow"}})");
  auto r = selftest({"--peer", "desk-b", "--full", "--json"});
  ASSERT_EQ(r.status.code.value_or(-1), 0) << r.out << r.err;
  EXPECT_NE(r.err.find("  sending a 440 Hz test tone to desk-b's virtual microphone"), std::string::npos) << r.err;
  const std::string voice = ".checks[] | select(.id == \"voice\")";
  EXPECT_EQ(jq(voice + " | .status", r.out), "pass") << r.out << r.err;
  EXPECT_TRUE(std::regex_match(jq(voice + " | .detail", r.out),
                               std::regex(R"(a 440 Hz tone reached desk-b's virtual mic: measured 4[34]\d(\.\d)? Hz at )"
                                          R"(level \d+; \d+\+ packets; session closed)")))
      << jq(voice + " | .detail", r.out);
  EXPECT_EQ(jq(voice + " | .data | keys_unsorted | join(\",\")", r.out), "host_packets_rx,tone,client_stats");
  EXPECT_EQ(jq(voice + " | .data.host_packets_rx >= 25", r.out), "true");
  // The child's statistics line, written as it was stopped.
  EXPECT_EQ(jq(voice + " | .data.client_stats | type", r.out), "object") << jq(voice + " | .data", r.out);
  EXPECT_EQ(jq(voice + " | .data.tone | keys_unsorted | join(\",\")", r.out), "hz,rms,spread_hz,windows");
  EXPECT_EQ(jq(voice + " | .data.tone | (.hz - 440 | fabs) <= 5 and .rms >= 200 and .windows >= 1 and .windows <= 7",
               r.out),
            "true")
      << r.out;
  EXPECT_EQ(jq(".checks[] | select(.id == \"stream\") | .status", r.out), "skip");
  EXPECT_EQ(jq(".counts.fail", r.out), "0");
  EXPECT_TRUE(leftovers().empty()) << leftovers().front();
}

TEST_F(SelftestE2e, RefusingPolicyGivesBlockedChecksWithFixesAndExitZero) {
  set_policy(R"({"default":{"observe":"allow","control":"allow","files":"allow","files_write":"deny","run":"deny"}})");
  auto r = selftest({"--peer", "desk-b"});
  ASSERT_EQ(r.status.code.value_or(-1), 0) << r.out << r.err;
  EXPECT_NE(r.err.find("desk-b's policy is deny for scope files_write: files will be reported blocked."),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("desk-b's policy is deny for scope run: run will be reported blocked."), std::string::npos);
  EXPECT_NE(r.out.find("BLOCKED  files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("fix: On desk-b: `j8 policy` shows the rules"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("test files remain in the home folder on desk-b"), std::string::npos) << r.out;
  auto summary = r.out.substr(r.out.find("Share this summary:\n"));
  EXPECT_TRUE(summary.starts_with("Share this summary:\nJ8 selftest <this machine> -> <peer> (linux, j8 0.1.10-beta) [quick]"))
      << summary;
  EXPECT_NE(summary.find("BLOCKED files: upload: <peer>'s access policy refuses this"), std::string::npos) << summary;
  for (const std::string& gone : std::vector<std::string>{"desk-a", "desk-b", "127.0.0.1", home_.string()}) {
    EXPECT_EQ(summary.find(gone), std::string::npos) << gone << "\n" << summary;
  }
  EXPECT_NE(r.out.find("-> OK, 2 check(s) blocked until a person allows them"), std::string::npos) << r.out;
}

// Policy "ask" for commands: the forecast names the prompt, the watch
// prints the request's id while it waits, and a person approving it on
// the peer lets the check pass.
TEST_F(SelftestE2e, AskingPolicyForecastsAndShowsThePendingApproval) {
  set_policy(R"({"default":{"observe":"allow","control":"allow","files":"allow","files_write":"allow","run":"ask"}})");
  j8::process::CaptureResult r;
  std::thread running([&] { r = selftest({"--peer", "desk-b"}); });
  std::string id;
  for (int i = 0; i < 600 && id.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    auto list = j8::e2e::run({"curl", "-s", "http://127.0.0.1:" + std::to_string(port_) + "/v1/approvals"});
    id = jq("[.[] | select(.endpoint | startswith(\"/v1/run\")) | .id][0] // empty", list.out);
  }
  ASSERT_FALSE(id.empty());
  // Give the watch a tick to see it before it is decided.
  std::this_thread::sleep_for(2500ms);
  auto decided = j8::e2e::run({"curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                               R"({"decision":"approve"})",
                               "http://127.0.0.1:" + std::to_string(port_) + "/v1/approvals/" + id});
  running.join();
  EXPECT_EQ(r.status.code.value_or(-1), 0) << r.out << r.err << decided.out;
  EXPECT_NE(r.err.find("  expect up to 1 approval prompt(s) on desk-b for scope run (run)."), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("  waiting: desk-b is asking a person to approve: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("           on desk-b, run:  j8 approvals approve " + id + "     (to refuse: j8 approvals deny " +
                       id + ")"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.out.find("PASS     run"), std::string::npos) << r.out;
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(SelftestE2e, UnknownPeerFailsInfoAndSkipsTheRest) {
  auto r = selftest({"--peer", "nowhere", "--json"});
  EXPECT_EQ(r.status.code.value_or(-1), 1) << r.out << r.err;
  EXPECT_EQ(jq(".checks[0] | .name + \" \" + .status", r.out), "peer answers fail");
  EXPECT_EQ(jq("[.checks[1:][] | .status + \":\" + .detail] | unique | join(\",\")", r.out), "skip:peer not reachable");
  EXPECT_EQ(jq(".checks | length", r.out), "5");
  EXPECT_EQ(jq(".exit_code", r.out), "1");
}

}  // namespace

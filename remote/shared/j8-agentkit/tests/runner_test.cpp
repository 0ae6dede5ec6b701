/*
 * Runs small shell scripts through the runner and checks the captured text, the exit code, the
 * time-out flag and the environment the child sees. script() writes a body into the test's own
 * temporary folder and returns a RunSpec for it, which goes to run_with_timeout for a run to its
 * end, or to spawn_agent_child for a child that is talked to over pipes. Some scripts leave a
 * background process behind, to pin down what becomes of it and whether it can hold up the run.
 */
#include "remote/shared/j8-agentkit/src/runner.hpp"

#include <signal.h>
#include <stdlib.h>

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;
using testing::process_alive;
using testing::write_file;

RunSpec script(const TempDir& t, std::string_view name, std::string_view body, std::chrono::nanoseconds timeout = 60s) {
  auto path = t / name;
  write_file(path, "#!/bin/sh\n" + std::string(body), true);
  RunSpec s;
  s.program = path;
  s.timeout = timeout;
  return s;
}

TEST(Runner, OutputsAndExitCode) {
  TempDir t;
  auto r = run_with_timeout(script(t, "a", "echo out; echo err >&2; exit 3\n"));
  EXPECT_EQ(r.out, "out\n");
  EXPECT_EQ(r.err, "err\n");
  EXPECT_EQ(r.exit_code, 3u);
  EXPECT_FALSE(r.timed_out);
}

TEST(Runner, OneMebibyteIsCapped) {
  TempDir t;
  auto r = run_with_timeout(script(t, "big", "head -c 1048576 /dev/zero | tr '\\0' x\nexit 0\n"));
  EXPECT_EQ(r.out.size(), kOutputCap);
  EXPECT_EQ(r.out, std::string(kOutputCap, 'x'));
  EXPECT_EQ(r.exit_code, 0u);
  // A writer blocks once its pipe is full, so a runner that kept the pipe open but stopped reading
  // at the cap would end here by time-out.
  EXPECT_FALSE(r.timed_out);
}

TEST(Runner, InvalidUtf8AndCutInsideACharacter) {
  TempDir t;
  // 262143 bytes of "a", then a two-byte character the cap cuts in half.
  auto r = run_with_timeout(script(t, "cut", "head -c 262143 /dev/zero | tr '\\0' a\nprintf '\\303\\251\\377'\n"));
  // The cap counts raw bytes, before repair: 262143 bytes of "a" and the first half of the
  // character make 262144. That half then becomes a three-byte replacement character, so the text
  // ends up at 262146 bytes, two over the cap.
  ASSERT_EQ(r.out.size(), kOutputCap - 1 + 3);
  EXPECT_EQ(r.out.substr(kOutputCap - 1), "\xef\xbf\xbd");
}

TEST(Runner, ZeroTimeLimitKillsAtFirstPoll) {
  TempDir t;
  // exec puts sleep in the shell's place, so the process being timed is the sleeper itself.
  auto r = run_with_timeout(script(t, "slow", "exec sleep 30\n", 0ns));
  EXPECT_TRUE(r.timed_out);
  EXPECT_FALSE(r.exit_code);
}

// A child that starts a grandchild and hangs: both end, the run returns.
TEST(Runner, HungGrandchildIsEndedWithItsParent) {
  TempDir t;
  auto pidfile = t / "grandchild.pid";
  auto r = run_with_timeout(
      script(t, "hang", "sleep 300 &\necho $! > '" + pidfile.string() + "'\nwait\n", 1s));
  EXPECT_TRUE(r.timed_out);
  pid_t grandchild = 0;
  std::ifstream(pidfile) >> grandchild;
  ASSERT_GT(grandchild, 0);
  // Killed with SIGKILL: gone once its parent (init or a subreaper) reaps it.
  for (int i = 0; i < 500 && process_alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(grandchild));
}

// A grandchild that leaves the group keeps the pipe open; the run still returns.
TEST(Runner, EscapedGrandchildHoldingThePipeDoesNotHangTheRun) {
  TempDir t;
  auto pidfile = t / "escaped.pid";
  auto p = pidfile.string();
  // setsid takes the inner shell out of the group, and exec keeps its pid for sleep, which
  // inherits stdout. The loop ends the outer script only once that pid is on file, so the escape
  // has surely happened by then.
  auto r = run_with_timeout(script(t, "escape",
                                   "setsid sh -c 'echo $$ > \"$0\"; exec sleep 300' '" + p + "' &\n"
                                   "while [ ! -s '" + p + "' ]; do sleep 0.01; done\necho done\n",
                                   2s));
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "done\n");
  pid_t escaped = 0;
  std::ifstream(pidfile) >> escaped;
  // The runner doesn't reach this process, so the test ends it. The guard matters: kill with pid 0
  // would signal the test's own process group.
  if (escaped > 0) ::kill(escaped, SIGKILL);
}

TEST(Runner, EnvironmentLayers) {
  ::setenv("DISPLAY", ":99", 1);
  ::setenv("GIT_ASKPASS", "/bin/true", 1);
  ::setenv("J8_KIT_INHERITED", "kept", 1);
  TempDir t;
  auto spec = script(t, "env", "env\n");
  spec.path = "/from/path/field";
  spec.env = {{"TERM", "xterm"}, {"PATH", "/usr/bin:/bin"}};
  auto r = run_with_timeout(spec);
  ::unsetenv("DISPLAY");
  ::unsetenv("GIT_ASKPASS");
  ::unsetenv("J8_KIT_INHERITED");
  // Matches whole lines, so "CI=1" isn't found in "CI=10". It holds r by reference and sees the
  // line feed put in front below, which lets the first line match too.
  auto has = [&](std::string_view line) { return r.out.find("\n" + std::string(line) + "\n") != std::string::npos; };
  r.out = "\n" + r.out;
  struct Case {
    std::string_view line;
    bool present;
  } cases[] = {
      {"TERM=xterm", true},
      {"TERM=dumb", false},
      {"PATH=/usr/bin:/bin", true},
      {"PATH=/from/path/field", false},
      {"DISPLAY=:99", false},
      {"GIT_ASKPASS=/bin/true", false},
      {"BROWSER=/nonexistent/j8-no-browser", true},
      {"GEMINI_TELEMETRY_ENABLED=false", true},
      {"CI=1", true},
      {"J8_KIT_INHERITED=kept", true},
  };
  for (const auto& c : cases) EXPECT_EQ(has(c.line), c.present) << c.line;
}

TEST(Runner, FixedPairsInOrder) {
  auto pairs = agent_child_env();
  ASSERT_EQ(pairs.size(), 14u);
  EXPECT_EQ(pairs.front().first, "BROWSER");
  EXPECT_EQ(pairs.back(), (std::pair<std::string, std::string>{"GEMINI_TELEMETRY_ENABLED", "false"}));
}

TEST(Runner, MissingProgramIsAnError) {
  RunSpec s;
  s.program = "/nonexistent/j8-kit-program";
  s.timeout = 5s;
  EXPECT_THROW(run_with_timeout(s), j8::process::SpawnError);
}

TEST(Runner, LongLivedChildTalksOverPipesAndEndsAsAGroup) {
  TempDir t;
  auto spec = script(t, "echoer", "sleep 300 &\nwhile read line; do echo \"got $line\"; done\n");
  auto child = spawn_agent_child(spec);
  std::string msg = "ping\n";
  ASSERT_EQ(::write(child.stdin_fd(), msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
  char buf[64];
  ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
  // A failed read gives -1, which would turn into a huge length without the clamp to 0.
  EXPECT_EQ(std::string(buf, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "got ping\n");
  kill_process_tree(child);
  EXPECT_TRUE(child.reaped());
}

TEST(Runner, CodexAppServerCommand) {
  auto s = codex_app_server_command("/x/codex", 5s);
  EXPECT_EQ(s.args, (std::vector<std::string>{"app-server", "-c", "analytics.enabled=false"}));
  EXPECT_TRUE(s.env.empty());
  EXPECT_FALSE(s.path);
}

}  // namespace
}  // namespace j8::agentkit

#include "base/process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "base/async/async.hpp"
#include "base/async/helpers.hpp"
#include "base/fs/tests/temp_dir.hpp"

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using j8::process::CaptureOptions;
using j8::process::run_capture;

// A scratch folder with helper scripts.
class Scratch {
 public:
  const fs::path& dir() const { return temp_.path(); }
  fs::path script(const std::string& name, const std::string& body) {
    auto p = dir() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body;
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }

 private:
  j8::fs::test::TempDir temp_;
};

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

// True once `pid` has ended (gone, or a zombie waiting for its new parent).
bool process_gone(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

bool eventually_gone(pid_t pid) {
  for (int i = 0; i < 1000 && !process_gone(pid); ++i) std::this_thread::sleep_for(10ms);
  return process_gone(pid);
}

struct StatusCase {
  std::string script;
  std::optional<int> code;
  std::optional<int> signal;
  std::string describe;
};

TEST(RunCapture, ReportsExitCodesAndSignals) {
  const StatusCase cases[] = {
      {"exit 0", 0, std::nullopt, "exit status 0"},
      {"exit 3", 3, std::nullopt, "exit status 3"},
      {"exit 255", 255, std::nullopt, "exit status 255"},
      {"kill -TERM $$", std::nullopt, SIGTERM, "signal 15"},
      {"kill -KILL $$", std::nullopt, SIGKILL, "signal 9"},
  };
  for (const auto& c : cases) {
    auto r = run_capture(sh(c.script));
    EXPECT_EQ(r.status.code, c.code) << c.script;
    EXPECT_EQ(r.status.signal, c.signal) << c.script;
    EXPECT_EQ(r.status.describe(), c.describe) << c.script;
    EXPECT_EQ(r.status.success(), c.code == 0) << c.script;
    EXPECT_FALSE(r.timed_out);
  }
}

TEST(RunCapture, ReadsSeveralMiBOnBothPipesWhileFeedingStdin) {
  // 4 MiB in, echoed to stdout, and 3 MiB of its own to stderr at the same
  // time: any pipe read in turn instead of together would stall.
  std::string input;
  for (int i = 0; input.size() < (4u << 20); ++i) input += "line " + std::to_string(i) + "\n";
  auto r = run_capture(
      sh("head -c 3145728 /dev/zero | tr '\\0' e >&2 & cat; wait"),
      CaptureOptions{.stdin_data = input});
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, input);
  EXPECT_EQ(r.err, std::string(3u << 20, 'e'));
}

TEST(RunCapture, StdinIsNullWhenNothingIsFed) {
  auto r = run_capture({"cat"});
  EXPECT_TRUE(r.status.success());
  EXPECT_EQ(r.out, "");
}

TEST(RunCapture, EnvironmentIsExactlyWhatIsGiven) {
  ::setenv("J8_TEST_PARENT_ONLY", "leak", 1);
  auto r = run_capture({"/usr/bin/env"},
                       CaptureOptions{.env = std::map<std::string, std::string>{{"A", "1"}, {"B", "two words"}}});
  EXPECT_EQ(r.out, "A=1\nB=two words\n");

  auto inherited = run_capture(
      sh("echo \"$J8_TEST_PARENT_ONLY/${J8_TEST_ADDED}/${HOME:+home}/${J8_GONE-unset}\""),
      CaptureOptions{.env_changes = {{"J8_TEST_ADDED", "added"}, {"HOME", std::nullopt}, {"J8_GONE", std::nullopt}}});
  EXPECT_EQ(inherited.out, "leak/added//unset\n");
  ::unsetenv("J8_TEST_PARENT_ONLY");
}

TEST(RunCapture, RunsInTheGivenDirectory) {
  Scratch s;
  auto r = run_capture({"/bin/pwd"}, CaptureOptions{.cwd = s.dir()});
  EXPECT_EQ(r.out, s.dir().string() + "\n");
}

TEST(RunCapture, ChildGetsOnlyTheThreeStandardDescriptors) {
  // A descriptor of ours without close-on-exec must not reach the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  auto r = run_capture({"/bin/ls", "/proc/self/fd"});
  ::close(leaky);
  // ls itself opens one descriptor for the listing.
  std::vector<std::string> fds;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);) fds.push_back(line);
  ASSERT_EQ(fds.size(), 4u) << r.out;
  EXPECT_EQ(fds[0], "0");
  EXPECT_EQ(fds[1], "1");
  EXPECT_EQ(fds[2], "2");
}

TEST(RunCapture, TimeOutEndsTheWholeGroupIncludingAGrandchild) {
  struct Case {
    std::optional<std::chrono::milliseconds> grace;
    const char* script;
  };
  const Case cases[] = {
      {std::nullopt, "sleep 1000 & echo $!; wait"},
      // The grandchild ignores SIGTERM; the grace period ends with SIGKILL.
      {100ms, "trap '' TERM; sleep 1000 & echo $!; wait"},
      // The leader leaves on SIGTERM at once; its grandchild must still end.
      {100ms, "(trap '' TERM; exec sleep 1000) & echo $!; wait"},
  };
  for (const auto& c : cases) {
    auto r = run_capture(sh(c.script), CaptureOptions{.timeout = 200ms, .kill_grace = c.grace});
    EXPECT_TRUE(r.timed_out) << c.script;
    EXPECT_FALSE(r.status.success()) << c.script;
    ASSERT_FALSE(r.out.empty()) << c.script;
    pid_t grandchild = std::stoi(r.out);
    EXPECT_TRUE(eventually_gone(grandchild)) << c.script;
  }
}

TEST(RunCapture, OutputOfAnExitedChildIsReadToItsEnd) {
  auto r = run_capture(sh("(sleep 0.2; echo late) & echo early"), CaptureOptions{.timeout = 60'000ms});
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.out, "early\nlate\n");
}

TEST(Spawn, MissingProgramIsAnError) {
  const std::vector<std::string> names = {"j8-no-such-program", "/nonexistent/j8-prog", ""};
  for (const auto& name : names) {
    try {
      run_capture({name});
      ADD_FAILURE() << name;
    } catch (const j8::process::SpawnError& e) {
      EXPECT_EQ(e.error(), ENOENT) << name;
      EXPECT_EQ(std::string(e.what()), "failed to start `" + name + "`: No such file or directory (os error 2)");
    }
  }
}

TEST(Spawn, FindsProgramsOnTheChildsPath) {
  Scratch s;
  s.script("tailscale", "echo fake tailscale \"$@\"\n");
  auto r = run_capture({"tailscale", "status", "--json"},
                       CaptureOptions{.env_changes = {{"PATH", s.dir().string() + ":/usr/bin:/bin"}}});
  EXPECT_EQ(r.out, "fake tailscale status --json\n");
}

TEST(FindProgram, SearchesEachEntryInOrder) {
  Scratch s;
  fs::create_directory(s.dir() / "a");
  fs::create_directory(s.dir() / "b");
  auto a = s.dir() / "a";
  auto b = s.dir() / "b";
  std::ofstream(a / "tool") << "not executable";
  std::ofstream(b / "tool") << "#!/bin/sh\n";
  fs::permissions(b / "tool", fs::perms::owner_all);
  fs::create_directory(a / "dir-named-tool");
  auto path = a.string() + ":" + b.string();
  EXPECT_EQ(j8::process::find_program("tool", path), b / "tool");
  EXPECT_EQ(j8::process::find_program("dir-named-tool", path), std::nullopt);
  EXPECT_EQ(j8::process::find_program("sh", "/nonexistent:/bin"), fs::path("/bin/sh"));
  EXPECT_EQ(j8::process::find_program((b / "tool").string(), ""), b / "tool");
  EXPECT_EQ(j8::process::find_program("tool", ""), std::nullopt);
}

TEST(Child, LeadsItsOwnProcessGroupAndKillGroupEndsIt) {
  j8::process::Child c = j8::process::spawn({.argv = sh("sleep 1000 & echo $!; wait"), .out = j8::process::Stdio::Pipe});
  EXPECT_EQ(::getpgid(c.pid()), c.pid());
  char buf[32] = {};
  ASSERT_GT(::read(c.stdout_fd(), buf, sizeof buf - 1), 0);
  pid_t grandchild = std::atoi(buf);
  EXPECT_EQ(::getpgid(grandchild), c.pid());
  c.kill_group(SIGKILL);
  EXPECT_EQ(c.wait().signal, SIGKILL);
  EXPECT_TRUE(eventually_gone(grandchild));
  c.kill_group(SIGKILL);  // collected: nothing is sent
}

// A child kept in our group (a terminal program in the foreground): ending
// it must not send the signal to our own group, this test included.
TEST(Child, InOurGroupKillGroupEndsTheChildAlone) {
  j8::process::Child c = j8::process::spawn({.argv = {"sleep", "1000"}, .own_process_group = false});
  EXPECT_EQ(::getpgid(c.pid()), ::getpgrp());
  c.kill_group(SIGTERM);
  EXPECT_EQ(c.wait().signal, SIGTERM);
}

TEST(Child, AsyncWaitAndAsyncCapture) {
  j8::async::Runtime rt;
  rt.block_on([]() -> asio::awaitable<void> {
    auto c = j8::process::spawn({.argv = sh("sleep 0.1; exit 7")});
    auto s = co_await c.async_wait();
    EXPECT_EQ(s.code, 7);

    // Named arguments: g++ 12 rejects braced temporaries inside co_await.
    std::vector<std::string> cat = {"cat"};
    CaptureOptions feed{.stdin_data = "hello"};
    auto r = co_await j8::process::async_run_capture(cat, feed);
    EXPECT_EQ(r.out, "hello");
    CaptureOptions limit{.timeout = 50ms};
    auto t = co_await j8::process::async_run_capture(sh("sleep 1000"), limit);
    EXPECT_TRUE(t.timed_out);
  }());
}

TEST(Child, CancellingAnAsyncCaptureEndsTheChild) {
  j8::async::Runtime rt;
  rt.block_on([&]() -> asio::awaitable<void> {
    Scratch s;
    auto pidfile = s.dir() / "pid";
    auto task = j8::async::spawn_cancellable(
        rt.executor(), [](std::vector<std::string> argv) -> asio::awaitable<void> {
          co_await j8::process::async_run_capture(std::move(argv));
        }(sh("echo $$ > " + pidfile.string() + "; exec sleep 1000")));
    while (!fs::exists(pidfile) || fs::file_size(pidfile) == 0) co_await j8::async::sleep_for(5ms);
    pid_t child = 0;
    std::ifstream(pidfile) >> child;
    task.cancel();
    EXPECT_THROW(co_await task.join(), boost::system::system_error);
    EXPECT_TRUE(eventually_gone(child));
  }());
}

}  // namespace

namespace {

// A child on a pseudo-terminal leads its own session with it as controlling
// terminal; ending the session reaches a job in a group of its own.
TEST(Spawn, OnATerminalLeadsASessionThatEndsWithItsJobs) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  char name[128];
  ASSERT_EQ(::ptsname_r(master, name, sizeof name), 0);
  Scratch s;
  auto out = s.dir() / "out";
  j8::process::SpawnOptions o;
  // `set -m` puts the background job in a group of its own, as an
  // interactive shell does.
  o.argv = sh("set -m; sleep 1000 & { tty -s && echo tty; echo $!; } > " + out.string() + "; exec sleep 1000");
  o.terminal = name;
  auto child = j8::process::spawn(o);
  for (int i = 0; i < 500 && (!fs::exists(out) || fs::file_size(out) < 5); ++i) std::this_thread::sleep_for(10ms);
  std::string tty;
  pid_t job = 0;
  std::ifstream(out) >> tty >> job;
  EXPECT_EQ(tty, "tty");
  ASSERT_GT(job, 0);
  EXPECT_EQ(::getsid(child.pid()), child.pid());
  EXPECT_EQ(::getsid(job), child.pid());
  EXPECT_NE(::getpgid(job), child.pid());
  EXPECT_TRUE(j8::process::kill_session(child.pid(), SIGKILL));
  EXPECT_TRUE(eventually_gone(job));
  EXPECT_EQ(child.wait().signal, SIGKILL);
  EXPECT_FALSE(j8::process::kill_session(child.pid(), 0));
  ::close(master);
}

// The leftovers of a crashed run: a group whose process carries the mark is
// ended; one with a mark the caller does not claim, or whose starter still
// runs (this test), is left. The first is started through a link whose name
// holds blanks and ')', as the kernel shows it between the pid and the state.
TEST(EndGroupsMarked, EndsOnlyTheGroupsOfMarkedProcessesWhoseStarterIsGone) {
  j8::fs::test::TempDir dir;
  const fs::path odd = dir.path() / "sl) (e p";
  fs::create_symlink("/bin/sleep", odd);
  const std::string mark = "J8_TEST_LEFTOVER_" + std::to_string(::getpid());
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string value;
    bool end_with_us;
    bool ended;
  };
  std::vector<Case> cases = {
      {"marked, starter gone", {odd.string(), "1000"}, "ours", false, true},
      {"a value not claimed", {"sleep", "1000"}, "theirs", false, false},
      {"marked, starter alive", {"sleep", "1000"}, "ours", true, false},
  };
  std::vector<j8::process::Child> children;
  for (const auto& c : cases) {
    children.push_back(
        j8::process::spawn({.argv = c.argv, .env_changes = {{mark, c.value}}, .end_with_us = c.end_with_us}));
  }
  // Started: each has its own environment (not the one it was forked with).
  for (auto& ch : children) {
    for (int i = 0; i < 500; ++i) {
      std::ifstream env("/proc/" + std::to_string(ch.pid()) + "/environ");
      std::string all((std::istreambuf_iterator<char>(env)), {});
      if (all.find(mark) != std::string::npos) break;
      std::this_thread::sleep_for(2ms);
    }
  }
  EXPECT_EQ(j8::process::end_groups_marked(mark, [](std::string_view v) { return v == "ours"; }), 1u);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].ended) {
      EXPECT_EQ(children[i].wait().signal, SIGKILL) << cases[i].name;
    } else {
      EXPECT_FALSE(children[i].try_wait()) << cases[i].name;
      children[i].kill_group(SIGKILL);
      children[i].wait();
    }
  }
}

// Frees memory from a call chain of `depth` more frames, each one of two, as
// `path`'s bits choose: a new chain each time, which the sanitizer's
// allocator records (under its locks) when the memory is freed.
[[gnu::noinline]] void free_at(unsigned path, int depth);
[[gnu::noinline]] void free_left(unsigned path, int depth) { free_at(path >> 1, depth - 1); }
[[gnu::noinline]] void free_right(unsigned path, int depth) { free_at(path >> 1, depth - 1); }
void free_at(unsigned path, int depth) {
  if (depth == 0) {
    auto p = std::make_unique<char[]>(32);
    p[0] = 1;
    return;
  }
  (path & 1) ? free_right(path, depth) : free_left(path, depth);
}

// A child that ends with us is forked while other threads allocate and free,
// after the helper threads' sets were used (the fork gives the child empty
// sets). Between the fork and the exec the child may wait for no lock that
// another thread held at the fork, the allocator's among them: such a child
// never reaches its exec, and its start never returns.
TEST(Spawn, ChildrenEndingWithUsStartWhileOtherThreadsAllocate) {
  {
    j8::async::HelperTeam team;
    (void)team.add([] {});
  }
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::vector<std::thread> churn;
  for (int t = 0; t < 4; ++t) {
    churn.emplace_back([stop, t] {
      std::mt19937 random(static_cast<unsigned>(t));
      while (!*stop) free_at(static_cast<unsigned>(random()), 24);
    });
  }
  auto done = std::make_shared<std::promise<int>>();
  auto started = done->get_future();
  // Detached: a start stuck for good cannot be joined.
  std::thread([done] {
    int n = 0;
    for (; n < 300; ++n) {
      auto child = j8::process::spawn({.argv = {"true"}, .end_with_us = true});
      child.wait();
    }
    done->set_value(n);
  }).detach();
  const bool finished = started.wait_for(120s) == std::future_status::ready;
  *stop = true;
  for (auto& t : churn) t.join();
  if (!finished) {
    // The stuck child would outlive the test, holding its output open.
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      std::ifstream children(task.path() / "children");
      for (pid_t pid; children >> pid;) ::kill(pid, SIGKILL);
    }
  }
  ASSERT_TRUE(finished) << "a start did not return: its child waits before its exec";
  EXPECT_EQ(started.get(), 300);
}

}  // namespace

// The run log: the ring, the file and its cap, the followers' queues, and
// the command lines and failure rules of a launch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/waker.hpp"
#include "j8/daemon/agents/run_log.hpp"
#include "j8/daemon/agents/run_task.hpp"

namespace j8::daemon::agents {
namespace {

namespace stdfs = std::filesystem;

// A take as the stream sends it: the loss report, then the lines.
std::vector<std::string> texts_of(const LogTake& t) {
  std::vector<std::string> out;
  if (t.skipped > 0) out.push_back("[log] skipped " + std::to_string(t.skipped) + " lines");
  for (const auto& span : t.spans) {
    if (span.end) {
      out.push_back("<end>");
      continue;
    }
    for (auto i = span.from; i < span.to; ++i) out.emplace_back(span.lines->line(i));
  }
  return out;
}

class RunLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() / ("j8-runlog-" + std::to_string(::getpid()));
    stdfs::remove_all(dir_);
  }
  void TearDown() override { stdfs::remove_all(dir_); }
  std::shared_ptr<async::Waker> waker() { return async::Waker::create(async::own_strand(rt_.executor())); }
  async::Runtime rt_;
  stdfs::path dir_;
};

TEST_F(RunLogTest, RingKeepsTheLastLinesAndTheFileAll) {
  AgentLog log(dir_ / "agents/a.log");
  for (int i = 1; i <= 2001; ++i) log.push("line " + std::to_string(i));
  auto tail = log.tail(50);
  ASSERT_EQ(tail.size(), 50u);
  EXPECT_EQ(tail.front(), "line 1952");
  EXPECT_EQ(tail.back(), "line 2001");
  EXPECT_EQ(log.snapshot(waker()).lines.front(), "line 2");
  EXPECT_EQ(read_log_tail(dir_ / "agents/a.log", 2), (std::vector<std::string>{"line 2000", "line 2001"}));
  // Owner-only, as the folder.
  EXPECT_EQ(stdfs::status(dir_ / "agents/a.log").permissions() & stdfs::perms::all, stdfs::perms::owner_read |
                                                                                   stdfs::perms::owner_write);
}

// The output reader waits for a follower's room while the follower takes,
// and goes on without one that has taken nothing for the patience.
TEST_F(RunLogTest, TheReaderWaitsForAFollowerThatTakesButNotForOneThatStopped) {
  AgentLog log(std::nullopt);
  const auto created = std::chrono::steady_clock::now();
  auto taking = log.snapshot(waker()).follower;
  auto stopped = log.snapshot(waker()).follower;
  auto lines = [&](int n) {
    for (int i = 0; i < n; ++i) log.push("line " + std::to_string(i));
  };
  auto take_later = [&](std::size_t n) {
    return std::thread([&, n] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      LogTake t;
      taking->take_some(t, n);
    });
  };
  const auto forever = std::chrono::steady_clock::time_point::max();
  lines(512);
  auto taker = take_later(512);
  rt_.block_on(log.wait_for_room(256, forever));
  taker.join();
  // Held until the stopped follower had taken nothing for the patience.
  EXPECT_GE(std::chrono::steady_clock::now() - created, kFollowerPatience);
  lines(256);
  LogTake t;
  ASSERT_TRUE(taking->take_some(t, 512));
  EXPECT_EQ(t.skipped, 0u);
  EXPECT_EQ(texts_of(t).size(), 256u);
  ASSERT_TRUE(stopped->take_some(t, 512));
  EXPECT_EQ(t.skipped, 256u);
  // Alone, the follower that takes gets every line of a reader that waits.
  stopped.reset();
  lines(512);
  taker = take_later(300);
  rt_.block_on(log.wait_for_room(256, forever));
  taker.join();
  lines(256);
  ASSERT_TRUE(taking->take_some(t, 512));
  EXPECT_EQ(t.skipped, 0u);
  EXPECT_EQ(texts_of(t).size(), 212u + 256u);
}

TEST_F(RunLogTest, LongLineIsCutWithANote) {
  AgentLog log(std::nullopt);
  log.push(std::string(20000, 'x'));
  auto line = log.tail(1).at(0);
  EXPECT_EQ(line, std::string(kLogLineMax, 'x') + "\u2026 [" + std::to_string(20000 - kLogLineMax) +
                      " more bytes not shown]");
}

TEST_F(RunLogTest, FileCapAndFollowers) {
  stdfs::create_directories(dir_);
  {
    std::ofstream(dir_ / "b.log") << std::string(16'777'200 - 1, 'y') << '\n';
  }
  AgentLog log(dir_ / "b.log");
  auto snap = log.snapshot(waker());
  ASSERT_TRUE(snap.follower);
  log.push(std::string(19, 'z'));  // 20 bytes with its line feed: past the cap
  log.push("later");
  EXPECT_EQ(log.bytes(), 16'777'220u);
  EXPECT_EQ(stdfs::file_size(dir_ / "b.log"), 16'777'220u);
  EXPECT_EQ(snap.follower->take()->text, "[log] the log file is full; later lines are only streamed");
  EXPECT_EQ(snap.follower->take()->text, std::string(19, 'z'));
  EXPECT_EQ(snap.follower->take()->text, "later");
  EXPECT_FALSE(snap.follower->take());
}

// The output reader's lines of one read: one write, the same order and cap.
TEST_F(RunLogTest, LinesPushedTogetherKeepTheOrderAndTheCap) {
  stdfs::create_directories(dir_);
  {
    std::ofstream(dir_ / "d.log") << std::string(16'777'200 - 1, 'y') << '\n';
  }
  AgentLog log(dir_ / "d.log");
  auto snap = log.snapshot(waker());
  log.push_lines({std::string(9, 'a'), std::string(9, 'b'), "c", std::string(20000, 'x')});
  EXPECT_EQ(log.bytes(), 16'777'220u);  // a and b written, b past the cap
  EXPECT_EQ(stdfs::file_size(dir_ / "d.log"), 16'777'220u);
  const std::string cut = std::string(kLogLineMax, 'x') + "\u2026 [" + std::to_string(20000 - kLogLineMax) +
                          " more bytes not shown]";
  EXPECT_EQ(log.tail(4), (std::vector<std::string>{std::string(9, 'a'), std::string(9, 'b'), "c", cut}));
  LogTake took;
  std::vector<std::string> texts;
  ASSERT_TRUE(snap.follower->take_some(took, 2));
  for (auto& t : texts_of(took)) texts.push_back(t);
  ASSERT_TRUE(snap.follower->take_some(took, 10));
  for (auto& t : texts_of(took)) texts.push_back(t);
  EXPECT_FALSE(snap.follower->take_some(took, 10));
  EXPECT_EQ(texts, (std::vector<std::string>{std::string(9, 'a'), "[log] the log file is full; later lines are only streamed",
                                             std::string(9, 'b'), "c", cut}));
}

// The output reader's file bytes wait for the end of its read; any other
// line, a flush or the end writes them first, so the file keeps the order.
TEST_F(RunLogTest, HeldFileBytesGoOutInOrder) {
  AgentLog log(dir_ / "e.log");
  LogLines a;
  a.add("[output] ", "one");
  a.add("[output] ", "two");
  log.push_lines(std::move(a), true);
  EXPECT_EQ(stdfs::file_size(dir_ / "e.log"), 0u);
  EXPECT_EQ(log.bytes(), 26u);  // counted already, for the cap
  log.push("[stderr] three");
  EXPECT_EQ(read_log_tail(dir_ / "e.log", 5),
            (std::vector<std::string>{"[output] one", "[output] two", "[stderr] three"}));
  LogLines b;
  b.add("four");
  log.push_lines(std::move(b), true);
  log.flush_file();
  EXPECT_EQ(read_log_tail(dir_ / "e.log", 1), (std::vector<std::string>{"four"}));
  LogLines c;
  c.add("five");
  log.push_lines(std::move(c), true);
  log.end();
  EXPECT_EQ(read_log_tail(dir_ / "e.log", 1), (std::vector<std::string>{"five"}));
  EXPECT_EQ(log.bytes(), stdfs::file_size(dir_ / "e.log"));
}

TEST_F(RunLogTest, SlowFollowerLosesTheOldestAndHearsHowMany) {
  AgentLog log(std::nullopt);
  auto snap = log.snapshot(waker());
  for (int i = 0; i < 600; ++i) log.push(std::to_string(i));
  log.end();
  EXPECT_TRUE(log.snapshot(waker()).ended);  // nothing more until another line
  auto first = snap.follower->take();
  EXPECT_EQ(first->kind, LogItem::Kind::skipped);
  EXPECT_EQ(first->skipped, 89u);  // 601 items, room for 512
  EXPECT_EQ(snap.follower->take()->text, "89");
  // A batch past the room loses its oldest too, the report first.
  log.push_lines(std::vector<std::string>(600, "again"));
  EXPECT_FALSE(log.snapshot(waker()).ended);
  LogTake took;
  ASSERT_TRUE(snap.follower->take_some(took, 3));
  // 511 left of the first run, 600 new, room for 512
  EXPECT_EQ(texts_of(took), (std::vector<std::string>{"[log] skipped " + std::to_string(511u + 600u - 512u) + " lines",
                                                      "again", "again", "again"}));
  // Followers beyond the bound get none.
  std::vector<std::shared_ptr<LogFollower>> kept{snap.follower};
  for (std::size_t i = 1; i < kMaxFollowers; ++i) kept.push_back(log.snapshot(waker()).follower);
  EXPECT_FALSE(log.snapshot(waker()).follower);
}

TEST_F(RunLogTest, TailOfAFileReadFromInside) {
  stdfs::create_directories(dir_);
  {
    std::ofstream out(dir_ / "c.log");
    out << "\xc3";  // a character cut at the read's start does not spoil the rest
    for (int i = 0; i < 20000; ++i) out << "entry " << i << "\n";
  }
  auto tail = read_log_tail(dir_ / "c.log", 500);
  ASSERT_EQ(tail.size(), 500u);
  EXPECT_EQ(tail.back(), "entry 19999");
  EXPECT_TRUE(read_log_tail(dir_ / "missing.log", 5).empty());
}

TEST(RunInvocation, CommandLines) {
  struct Case {
    const char* name;
    JobTool tool;
    PermissionMode mode;
    std::optional<std::string> resume;
    std::vector<std::string> args;
  } cases[] = {
      {"claude bypass resumed", JobTool::claude, PermissionMode::bypass, "s-1",
       {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "bypassPermissions",
        "--allow-dangerously-skip-permissions", "--resume", "s-1"}},
      {"claude plan", JobTool::claude, PermissionMode::plan, std::nullopt,
       {"-p", "--output-format", "stream-json", "--verbose", "--permission-mode", "plan"}},
      {"codex default", JobTool::codex, PermissionMode::default_, std::nullopt,
       {"exec", "--json", "--skip-git-repo-check", "-s", "read-only", "-C", "/w", "-"}},
      {"codex acceptEdits resumed", JobTool::codex, PermissionMode::accept_edits, "t-9",
       {"exec", "resume", "t-9", "--json", "--skip-git-repo-check", "-c", "sandbox_mode=workspace-write", "-"}},
      {"codex bypass", JobTool::codex, PermissionMode::bypass, std::nullopt,
       {"exec", "--json", "--skip-git-repo-check", "--dangerously-bypass-approvals-and-sandbox", "-C", "/w", "-"}},
  };
  for (const auto& c : cases) {
    auto inv = build_agent_invocation(c.tool, "/bin/agent", "the prompt", c.mode, c.resume, "/w");
    EXPECT_EQ(inv.args, c.args) << c.name;
    EXPECT_EQ(inv.stdin_text, "the prompt") << c.name;
  }
}

TEST(RunInvocation, SearchPathStartsWithTheProfileAndEndsWithOurs) {
  auto dirs = extra_bin_dirs(stdfs::path("/home/u"));
  EXPECT_EQ(dirs.front(), "/home/u/.local/bin");
  EXPECT_EQ(dirs.back(), "/bin");
  std::string path = agent_path_env();
  EXPECT_TRUE(path.starts_with(user_profile_dir()->string() + "/.local/bin:")) << path;
  EXPECT_TRUE(path.ends_with(std::getenv("PATH"))) << path;
}

TEST(RunFailure, AccountFailureRule) {
  struct Case {
    const char* text;
    bool account;
  } cases[] = {
      {"Error: invalid x-api-key", true},
      {"401 Unauthorized", true},
      {"Your credit balance is too low", true},
      {"invalid api key; rate limit", false},
      {"Overloaded, try again", false},
      {"the process exited with code 2", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_account_failure(c.text), c.account) << c.text;
}

TEST(RunFailure, StderrLine) {
  // Codex prints its error, then a backtrace.
  std::vector<std::string> codex{"Error: Not logged in. Run `codex login`.", "stack backtrace:",
                                 "   0: codex::main", "   1: std::rt::lang_start"};
  EXPECT_EQ(stderr_failure_line(codex), "Error: Not logged in. Run `codex login`.");
  EXPECT_EQ(stderr_failure_line({"warming up", "Not logged in"}), "Not logged in");
  EXPECT_FALSE(stderr_failure_line({}));
}

}  // namespace
}  // namespace j8::daemon::agents

// Runs of a fake agent program through the manager: the outcome, the
// account fallback, a stop that ends the agent's own children, the time
// limit, and the manager's records, limit and pruning.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "base/error/error.hpp"
#include "j8/daemon/agents/manager.hpp"
#include "j8/daemon/agents/run_log.hpp"
#include "j8/daemon/agents/run_mcp.hpp"
#include "j8/daemon/agents/run_service.hpp"
#include "j8/daemon/agents/run_task.hpp"
#include "j8/daemon/approvals/kill_switch.hpp"

namespace j8::daemon::agents {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// A fake Claude Code: the prompt on standard input picks the scenario.
constexpr std::string_view kFakeClaude = R"(#!/bin/sh
prompt=$(cat)
echo "$*" >> "$0.args"
case "$prompt" in
  ok*) echo '{"type":"system","subtype":"init","session_id":"sess-1","model":"fake"}'
       echo '{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}}'
       echo '{"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.5,"result":"all done"}' ;;
  badkey*) echo "key=$ANTHROPIC_API_KEY" >> "$0.keys"; echo 'Error: invalid x-api-key' >&2; exit 1 ;;
  ratelimit*) echo 'Error: invalid x-api-key, rate limit reached' >&2; exit 1 ;;
  acted*) echo '{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Read","input":{"file_path":"/x"}}]}}'
       echo 'Error: invalid x-api-key' >&2; exit 1 ;;
  exit2*) exit 2 ;;
  limits*) echo '{"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"five_hour":{"utilization":1}}}}' ;;
  sleep*) sleep 1000 & echo $! > "$0.grandchild"
       echo '{"type":"system","subtype":"init","session_id":"sess-2"}'; wait ;;
esac
)";

std::string read_all(const stdfs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    root_ = stdfs::temp_directory_path() / ("j8-runs-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "bin");
    claude_ = root_ / "bin" / "claude";
    std::ofstream(claude_) << kFakeClaude;
    stdfs::permissions(claude_, stdfs::perms::owner_all);
  }
  void TearDown() override { stdfs::remove_all(root_); }

  ManagerConfig config() {
    ManagerConfig c;
    c.data_dir = root_ / "data";
    c.claude = claude_;
    c.executor = rt_.executor();
    c.accounts.get = [](const std::string& id) -> std::optional<RunAccount> {
      if (id == "claude-a" || id == "claude-b") return RunAccount{id, "claude", true};
      return std::nullopt;
    };
    c.accounts.env_for = [](const std::string& id) {
      AgentEnv e;
      e.set.emplace_back("ANTHROPIC_API_KEY", id);
      return e;
    };
    return c;
  }

  JobRecord record(std::string id) {
    JobRecord r;
    r.id = std::move(id);
    r.account = "claude-system";
    r.prompt = "p";
    r.cwd = root_.string();
    r.started_at = now_text();
    return r;
  }

  std::shared_ptr<AgentRun> start(const std::shared_ptr<AgentManager>& m, JobRecord r, std::string prompt) {
    auto run = std::make_shared<AgentRun>(r, m->run_file(r.id, ".log"));
    m->register_run(run);
    m->save(r);
    m->spawn_run(run, build_agent_invocation(JobTool::claude, claude_, prompt, PermissionMode::default_,
                                             std::nullopt, root_),
                 AgentEnv{}, r.account, {});
    return run;
  }

  static JobRecord wait_end(const std::shared_ptr<AgentRun>& run, std::chrono::seconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    // The status line comes after the record's save.
    auto ended = [&] {
      auto last = run->log().tail(1);
      return !is_active(run->record().status) && !last.empty() && last[0].starts_with("[status] ");
    };
    while (!ended() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    return run->record();
  }

  async::Runtime rt_;
  stdfs::path root_;
  stdfs::path claude_;
};

TEST_F(RunTest, OutcomesOfOneLaunch) {
  auto m = AgentManager::create(config());
  struct Case {
    const char* prompt;
    JobStatus status;
    std::optional<std::string> error;
    std::optional<std::int32_t> code;
  } cases[] = {
      {"ok", JobStatus::done, std::nullopt, 0},
      {"exit2", JobStatus::failed, "the process exited with code 2", 2},
      {"badkey", JobStatus::failed, "Error: invalid x-api-key", 1},  // no fallback accounts
  };
  int n = 0;
  for (const auto& c : cases) {
    auto run = start(m, record("aaaa0" + std::to_string(n++)), c.prompt);
    JobRecord r = wait_end(run);
    EXPECT_EQ(r.status, c.status) << c.prompt;
    EXPECT_EQ(r.error, c.error) << c.prompt;
    EXPECT_EQ(r.exit_code, c.code) << c.prompt;
    EXPECT_EQ(r.turns, 1u);
  }
  JobRecord ok = m->find("aaaa00")->record();
  EXPECT_EQ(ok.session_id, "sess-1");
  EXPECT_EQ(ok.last_action, "Bash: ls");
  EXPECT_EQ(ok.actions, 1u);
  EXPECT_EQ(ok.cost_usd, 0.5);
  auto tail = m->detail("aaaa00").log_tail;
  ASSERT_FALSE(tail.empty());
  EXPECT_EQ(tail.front(), "[start] claude ");
  EXPECT_EQ(tail.back(), "[status] done");
  EXPECT_EQ(read_all(m->run_file("aaaa00", ".raw")).find("\"type\":\"result\"") != std::string::npos, true);
  // The saved record is the one in memory.
  EXPECT_EQ(device_records::read_job_record(read_all(m->run_file("aaaa00", ".json"))), ok);
}

TEST_F(RunTest, ProgramThatCannotStart) {
  auto c = config();
  auto m = AgentManager::create(c);
  JobRecord r = record("bbbb01");
  auto run = std::make_shared<AgentRun>(r, std::nullopt);
  m->register_run(run);
  m->spawn_run(run, build_agent_invocation(JobTool::claude, root_ / "missing", "ok", PermissionMode::plan,
                                           std::nullopt, root_),
               AgentEnv{}, r.account, {});
  JobRecord end = wait_end(run);
  EXPECT_EQ(end.status, JobStatus::failed);
  EXPECT_TRUE(end.error->starts_with("could not start " + (root_ / "missing").string() + ": ")) << *end.error;
}

TEST_F(RunTest, AccountFailureFallsBackThroughTheList) {
  auto m = AgentManager::create(config());
  struct Case {
    const char* prompt;
    std::vector<std::string> used;
    std::string account;
    std::string keys;  // the key each launch saw
  } cases[] = {
      {"badkey", {"claude-a", "claude-b"}, "claude-b", "key=\nkey=claude-a\nkey=claude-b\n"},
      {"ratelimit", {}, "claude-system", ""},  // a passing limit does not fall back
      {"acted", {}, "claude-system", ""},      // nor a failure after an action
  };
  int n = 0;
  for (const auto& c : cases) {
    std::remove((claude_.string() + ".keys").c_str());
    JobRecord r = record("cccc0" + std::to_string(n++));
    r.fallback_accounts = {"claude-a", "claude-b"};
    auto run = start(m, r, c.prompt);
    // The chain's launches follow one another; wait for the last.
    std::this_thread::sleep_for(300ms);
    JobRecord end = wait_end(run);
    for (int i = 0; i < 100 && end.fallbacks_used.size() < c.used.size(); ++i) {
      std::this_thread::sleep_for(50ms);
      end = wait_end(run);
    }
    EXPECT_EQ(end.status, JobStatus::failed) << c.prompt;
    EXPECT_EQ(end.fallbacks_used, c.used) << c.prompt;
    EXPECT_EQ(end.account, c.account) << c.prompt;
    EXPECT_EQ(end.turns, 1u) << c.prompt;
    EXPECT_EQ(read_all(claude_.string() + ".keys"), c.keys) << c.prompt;
  }
  auto tail = m->detail("cccc00").log_tail;
  EXPECT_NE(std::find(tail.begin(), tail.end(),
                      "[account] claude-system failed (Error: invalid x-api-key); trying claude-a"),
            tail.end());
  EXPECT_NE(std::find(tail.begin(), tail.end(),
                      "[account] claude-a failed (Error: invalid x-api-key); trying claude-b"),
            tail.end());
  EXPECT_EQ(tail.back(), "[status] failed: Error: invalid x-api-key");
}

TEST_F(RunTest, RateLimitReportsReachTheUsageSink) {
  struct Sink : UsageSink {
    std::mutex mutex;
    std::vector<std::string> got;
    void on_rate_limits(const std::string& account, JobTool tool, const boost::json::value& report,
                        std::int64_t observed_ms) override {
      std::lock_guard lock(mutex);
      got.push_back(fmt::format("{} {} {} {}", account, tool_name(tool), boost::json::serialize(report), observed_ms));
    }
    std::vector<std::string> seen(std::size_t n) {
      for (int i = 0; i < 200; ++i) {
        {
          std::lock_guard lock(mutex);
          if (got.size() >= n) break;
        }
        std::this_thread::sleep_for(10ms);
      }
      std::lock_guard lock(mutex);
      auto sorted = got;
      std::sort(sorted.begin(), sorted.end());
      return sorted;
    }
  };
  // Each run's report is handed on after its end; the next run may start first.
  auto c = config();
  c.codex = claude_;  // the fake ends well whatever the command line
  c.accounts.codex_rate_limits = [](const std::string& id) -> std::optional<CodexLimitsRecord> {
    if (id != "codex-a") return std::nullopt;
    return CodexLimitsRecord{boost::json::parse(R"({"primary":{"used_percent":7}})"), 1'750'000'000'123};
  };
  auto m = AgentManager::create(c);
  auto sink = std::make_shared<Sink>();
  auto launch = [&](std::string id, JobTool tool, std::string account, std::string prompt) {
    JobRecord r = record(std::move(id));
    r.tool = tool;
    r.account = account;
    auto run = std::make_shared<AgentRun>(r, std::nullopt);
    m->register_run(run);
    m->spawn_run(run, build_agent_invocation(tool, claude_, std::move(prompt), PermissionMode::default_,
                                             std::nullopt, root_),
                 AgentEnv{}, account, {});
    EXPECT_EQ(wait_end(run).status, JobStatus::done);
  };
  launch("ffff01", JobTool::claude, "claude-a", "limits");  // no sink yet
  m->set_usage_sink(sink);
  launch("ffff02", JobTool::claude, "claude-a", "ok");  // no report
  launch("ffff03", JobTool::claude, "claude-b", "limits");
  launch("ffff04", JobTool::codex, "codex-b", "ok");  // no session file
  launch("ffff05", JobTool::codex, "codex-a", "ok");
  const std::vector<std::string> expected{
      R"(claude-b claude {"unifiedWindows":{"five_hour":{"utilization":1}}} 0)",
      R"(codex-a codex {"primary":{"used_percent":7}} 1750000000123)"};
  EXPECT_EQ(sink->seen(2), expected);
}

bool process_alive(pid_t pid) { return ::kill(pid, 0) == 0; }

pid_t grandchild_of(const stdfs::path& claude) {
  for (int i = 0; i < 200; ++i) {
    std::string s = read_all(claude.string() + ".grandchild");
    if (!s.empty() && s.back() == '\n') return std::stoi(s);
    std::this_thread::sleep_for(20ms);
  }
  return 0;
}

TEST_F(RunTest, StopEndsTheAgentAndItsChildren) {
  auto m = AgentManager::create(config());
  auto run = start(m, record("dddd01"), "sleep");
  pid_t grandchild = grandchild_of(claude_);
  ASSERT_GT(grandchild, 0);
  ASSERT_TRUE(process_alive(grandchild));
  auto stopped = rt_.block_on(m->stop("dddd01"));
  EXPECT_EQ(stopped.status, JobStatus::stopped);
  for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(grandchild));
  EXPECT_EQ(run->log().tail(1), std::vector<std::string>{"[status] stopped"});
  // A second stop answers at once with the same status.
  EXPECT_EQ(rt_.block_on(m->stop("dddd01")).status, JobStatus::stopped);
}

TEST_F(RunTest, KillSwitchStopsTheLiveRuns) {
  auto m = AgentManager::create(config());
  auto kill = approvals::KillSwitch::load(root_ / "state.json");
  kill->persist(false, "test");
  start_agents_service(m, kill);
  auto run = start(m, record("dddd02"), "sleep");
  ASSERT_GT(grandchild_of(claude_), 0);
  kill->persist(true, "test");
  EXPECT_EQ(wait_end(run).status, JobStatus::stopped);
}

TEST_F(RunTest, TimeLimitEndsTheRun) {
  auto c = config();
  c.run_limit = 500ms;
  auto m = AgentManager::create(c);
  auto run = start(m, record("eeee01"), "sleep");
  pid_t grandchild = grandchild_of(claude_);
  JobRecord end = wait_end(run);
  EXPECT_EQ(end.status, JobStatus::failed);
  EXPECT_EQ(end.error, "the run exceeded 4 hours and was killed");
  for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(grandchild));
}

TEST_F(RunTest, RecordsAtStart) {
  stdfs::create_directories(root_ / "data/agents");
  auto put = [&](std::string file, JobRecord r) {
    std::ofstream(root_ / "data/agents" / file) << device_records::job_record_json(r);
  };
  JobRecord live = record("0a1b2c");
  live.status = JobStatus::running;
  put("0a1b2c.json", live);
  JobRecord done = record("0a1b2d");
  done.status = JobStatus::done;
  put("0a1b2d.json", done);
  put("zz.json", record("not-hex"));
  put("0a1b2e.txt", record("0a1b2e"));
  put(".json", record("0a1b2f"));
  std::ofstream(root_ / "data/agents/0a1b2d.log") << "one\ntwo\n";
  auto m = AgentManager::create(config());
  auto list = m->list();
  ASSERT_EQ(list.size(), 2u);
  JobRecord failed = m->find("0a1b2c")->record();
  EXPECT_EQ(failed.status, JobStatus::failed);
  EXPECT_EQ(failed.error, std::string(kRestartedError));
  EXPECT_TRUE(failed.ended_at);
  EXPECT_EQ(device_records::read_job_record(read_all(root_ / "data/agents/0a1b2c.json")), failed);
  EXPECT_EQ(m->find("0a1b2d")->record(), done);
  // A run loaded at start takes its tail from its file.
  EXPECT_EQ(m->detail("0a1b2d").log_tail, (std::vector<std::string>{"one", "two"}));
  EXPECT_THROW(m->find("0A1B2C"), ApiError);
}

TEST_F(RunTest, ConcurrentRegistrationsNeverPassTheLimit) {
  auto m = AgentManager::create(config());
  std::atomic<int> accepted{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      JobRecord r = record(fmt::format("f{:05x}", i));
      try {
        m->register_run(std::make_shared<AgentRun>(r, std::nullopt));
        ++accepted;
      } catch (const ApiError& e) {
        EXPECT_EQ(std::string(e.what()), "4 agents are already running; stop one or wait");
        ++refused;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), 4);
  EXPECT_EQ(m->count_running(), 4u);
}

TEST_F(RunTest, FollowUpClaimIsOneStep) {
  auto m = AgentManager::create(config());
  JobRecord r = record("abcd01");
  r.status = JobStatus::done;
  r.error = "x";
  auto run = std::make_shared<AgentRun>(r, std::nullopt);
  m->register_run(run);
  std::atomic<int> claimed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      try {
        m->claim_for_follow_up(run);
        ++claimed;
      } catch (const ApiError&) {
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(claimed.load(), 1);
  EXPECT_EQ(run->record().status, JobStatus::starting);
  EXPECT_FALSE(run->record().error);
}

// A start's saves go to the disk off the caller's thread; whatever the
// writer is doing, the file ends with the newest record, and a flush
// writes what still waits.
TEST_F(RunTest, RecordsSavedSoonEndWithTheNewest) {
  auto m = AgentManager::create(config());
  std::vector<JobRecord> last;
  for (int i = 0; i < 40; ++i) {
    JobRecord r = record(fmt::format("eeee{:02x}", i));
    r.status = JobStatus::starting;
    m->save_soon(r);
    r.status = JobStatus::running;
    m->save_soon(r);
    if (i % 2 == 0) {
      r.status = JobStatus::done;
      m->save(r);
    }
    last.push_back(r);
  }
  m->flush_records();
  for (const auto& r : last) {
    EXPECT_EQ(device_records::read_job_record(read_all(m->run_file(r.id, ".json"))), r) << r.id;
  }
}

// A hub run's MCP entry: the file naming this program's own server, and
// the arguments (and the instructions) each agent loads it with.
TEST_F(RunTest, HubRunsLoadThisProgramsMcpServer) {
  auto c = config();
  c.self_program = "C:\\j8\\j8.exe";
  c.accounts.machine_name = [] { return std::string(); };
  auto m = AgentManager::create(c);
  const std::string text =
      "You run on the machine  (the hub) and control another machine, mac, through the J8 tools (mcp server `j8`). "
      "Pass device mac to every J8 tool call (run, files, screenshot, input, ...); do the work on mac, not on the "
      "hub, unless the task says otherwise. Each J8 call may need a person on mac to approve it.";
  const std::string file = m->run_file("ffff01", ".mcp.json").string();
  struct Case {
    const char* name;
    JobTool tool;
    bool with_text;
    std::vector<std::string> tail;
    std::string stdin_text;
  } cases[] = {
      {"codex start", JobTool::codex, true,
       {"-c", R"(mcp_servers.j8.command="C:\\j8\\j8.exe")", "-c", R"(mcp_servers.j8.args=["mcp"])", "-"},
       text + "\n\nthe prompt"},
      {"codex follow-up", JobTool::codex, false,
       {"-c", R"(mcp_servers.j8.command="C:\\j8\\j8.exe")", "-c", R"(mcp_servers.j8.args=["mcp"])", "-"},
       "the prompt"},
      {"claude start", JobTool::claude, true, {"--append-system-prompt", text, "--mcp-config", file}, "the prompt"},
      {"claude follow-up", JobTool::claude, false, {"--permission-mode", "default", "--mcp-config", file},
       "the prompt"},
  };
  for (const auto& k : cases) {
    auto inv = build_agent_invocation(k.tool, claude_, "the prompt", PermissionMode::default_, std::nullopt, root_);
    write_mcp_entry(*m, inv, k.tool, "ffff01", "mac", k.with_text);
    ASSERT_GE(inv.args.size(), k.tail.size()) << k.name;
    EXPECT_EQ(std::vector<std::string>(inv.args.end() - static_cast<std::ptrdiff_t>(k.tail.size()), inv.args.end()),
              k.tail)
        << k.name;
    EXPECT_EQ(inv.stdin_text, k.stdin_text) << k.name;
    // Each call writes the same file again.
    EXPECT_EQ(read_all(file), R"({"mcpServers":{"j8":{"command":"C:\\j8\\j8.exe","args":["mcp"]}}})") << k.name;
  }
}

TEST_F(RunTest, PruningKeepsTwoHundredAndRemovesEveryFile) {
  stdfs::create_directories(root_ / "data/agents");
  auto m = AgentManager::create(config());
  for (int i = 0; i < 201; ++i) {
    JobRecord r = record(fmt::format("{:06x}", i));
    r.started_at = fmt::format("2026-01-01T00:00:{:03}.000Z", i);
    r.status = JobStatus::done;
    m->save(r);
    for (std::string_view ext : {".log", ".raw", ".mcp.json"}) std::ofstream(m->run_file(r.id, ext)) << "x";
    m->register_run(std::make_shared<AgentRun>(r, std::nullopt));
  }
  EXPECT_EQ(m->list().size(), 200u);
  for (std::string_view ext : {".json", ".log", ".raw", ".mcp.json"}) {
    EXPECT_FALSE(stdfs::exists(m->run_file("000000", ext))) << ext;
    EXPECT_TRUE(stdfs::exists(m->run_file("000001", ext))) << ext;
  }
}

}  // namespace
}  // namespace j8::daemon::agents

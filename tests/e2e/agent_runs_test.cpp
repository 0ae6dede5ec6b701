// Headless agent runs on the real daemon, driven with curl and followed with
// Python's websockets: a fake Claude Code (J8_CLAUDE_BIN) plays its
// scenarios; the real Claude Code and Codex command lines, signed out, fail
// as they do for a person who never logged in.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The prompt on standard input picks the scenario.
constexpr std::string_view kFakeClaude = R"(#!/bin/sh
prompt=$(cat)
echo "$*" >> "$0.args"
case "$*" in *--resume*)
  echo '{"type":"system","subtype":"init","session_id":"sess-1","model":"fake"}'
  echo '{"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.25,"result":"resumed"}'
  exit 0 ;;
esac
case "$prompt" in
  ok*) echo '{"type":"system","subtype":"init","session_id":"sess-1","model":"fake"}'
       echo '{"type":"assistant","message":{"content":[{"type":"tool_use","name":"Bash","input":{"command":"ls"}}]}}'
       echo '{"type":"result","subtype":"success","is_error":false,"total_cost_usd":0.5,"result":"all done"}' ;;
  tick*) echo '{"type":"system","subtype":"init","session_id":"sess-3","model":"fake"}'
       while [ ! -e "$0.go" ]; do sleep 0.05; done
       echo 'live one'; echo 'live two' ;;
  many*) i=0; while [ $i -lt 3000 ]; do i=$((i+1)); echo "n $i"; done ;;
  flood*) while [ ! -e "$0.go" ]; do sleep 0.05; done
       seq -f 'n %g of a fast agent, with a line as long as a coding agent writes' 1 200000 ;;
  sleep*) echo $$ >> "$0.pids"
       echo '{"type":"system","subtype":"init","session_id":"sess-2"}'; sleep 1000 & wait ;;
esac
)";

constexpr std::string_view kFollower = R"(import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], max_size=None) as ws:
        print("OPEN", flush=True)
        try:
            async for m in ws:
                print(m, flush=True)
        except websockets.ConnectionClosed:
            pass
        print(f"CLOSE {ws.close_code} {ws.close_reason}", flush=True)
asyncio.run(main())
)";

// A follower that pings all along while it reads: every pong must come
// back and the lines arrive whole and in order between the daemon's pongs.
constexpr std::string_view kPingingFollower = R"(import asyncio, sys, websockets
async def main():
    async with websockets.connect(sys.argv[1], max_size=None) as ws:
        pongs = 0
        async def pinging():
            nonlocal pongs
            while True:
                waiter = await ws.ping()
                await waiter
                pongs += 1
        task = asyncio.create_task(pinging())
        got = []
        try:
            async for m in ws:
                got.append(m)
        except websockets.ConnectionClosed:
            pass
        task.cancel()
        print(len(got), pongs, ws.close_code, flush=True)
        for m in got:
            print(m, flush=True)
asyncio.run(main())
)";

std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    out.push_back(s.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

class AgentRunsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = stdfs::temp_directory_path() / ("j8-e2e-runs-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "user");
    stdfs::create_directories(root_ / "work");
    j8::e2e::write_script(root_ / "bin", "claude", kFakeClaude);
    std::ofstream(root_ / "follow.py") << kFollower;
    std::ofstream(root_ / "ping_follow.py") << kPingingFollower;
    port_ = j8::e2e::free_port();
  }
  void TearDown() override {
    // A daemon killed outright leaves its agents' process groups behind.
    std::ifstream pids(root_ / "bin/claude.pids");
    for (pid_t pid; pids >> pid;) ::kill(-pid, SIGKILL);
    stdfs::remove_all(root_);
  }

  std::unique_ptr<j8::e2e::Daemon> start_daemon(const stdfs::path& claude = {}, const stdfs::path& codex = {}) {
    auto d = std::make_unique<j8::e2e::Daemon>(root_ / "config", std::to_string(port_));
    d->env["HOME"] = (root_ / "user").string();
    d->env["J8_CLAUDE_BIN"] = (claude.empty() ? root_ / "bin/claude" : claude).string();
    if (!codex.empty()) d->env["J8_CODEX_BIN"] = codex.string();
    // polkit's check, as if the person confirmed the policy change at the screen.
    j8::e2e::write_script(root_ / "pk", "pkcheck", "exit 0");
    d->env["PATH"] = (root_ / "pk").string() + ":/usr/bin:/bin";
    d->start();
    EXPECT_TRUE(d->wait_for("computer use: helper")) << d->log();
    // Agents start without asking each time.
    auto p = curl("PUT", "/v1/policy", R"({"default":{"agents":"allow"}})");
    EXPECT_EQ(p.status, 200) << p.body;
    return d;
  }

  j8::e2e::CurlAnswer curl(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv{"curl", "-s", "-m", "30", "-X", method, "-w", "\n%{http_code}"};
    if (!body.empty()) {
      argv.insert(argv.end(), {"-H", "content-type: application/json", "--data-binary", body});
    }
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    return j8::e2e::curl_answer(j8::e2e::run(argv, 40s).out);
  }

  std::string start_run(const std::string& prompt) {
    json::object b{{"tool", "claude"}, {"prompt", prompt}, {"cwd", (root_ / "work").string()}};
    auto a = curl("POST", "/v1/agents", json::serialize(b));
    EXPECT_EQ(a.status, 200) << a.body;
    if (a.status != 200) return {};
    return std::string(json::parse(a.body).at("id").as_string());
  }

  json::object get_run(const std::string& id) {
    auto a = curl("GET", "/v1/agents/" + id);
    EXPECT_EQ(a.status, 200) << a.body;
    return json::parse(a.body).as_object();
  }

  json::object wait_ended(const std::string& id) {
    json::object r;
    for (int i = 0; i < 300; ++i) {
      r = get_run(id);
      auto st = r.at("status").as_string();
      if (st == "done" || st == "failed" || st == "stopped") break;
      std::this_thread::sleep_for(50ms);
    }
    return r;
  }

  std::vector<std::string> follow(const std::string& id) {
    auto r = j8::e2e::run({"/usr/bin/python3", (root_ / "follow.py").string(),
                           "ws://127.0.0.1:" + std::to_string(port_) + "/v1/agents/" + id + "/log"},
                          60s);
    EXPECT_EQ(r.status.code, 0) << r.err;
    return lines_of(r.out);
  }

  // The pid (and group) of the fake agent's "sleep" scenario, once it runs;
  // 0 when it never does.
  pid_t agent_pid() {
    pid_t agent = 0;
    for (int i = 0; i < 200 && agent == 0; ++i) {
      std::ifstream(root_ / "bin/claude.pids") >> agent;
      if (agent == 0) std::this_thread::sleep_for(20ms);
    }
    return agent;
  }

  stdfs::path root_;
  std::uint16_t port_ = 0;
};

TEST_F(AgentRunsTest, RunOverHttpWithItsLogRecordAndFollowUp) {
  auto d = start_daemon();
  const std::string id = start_run("ok go");
  ASSERT_EQ(id.size(), 12u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  json::object r = wait_ended(id);
  EXPECT_EQ(r.at("status"), "done");

  // The record's 21 members in their order, then the tail.
  std::vector<std::string> keys;
  for (const auto& kv : r) keys.emplace_back(kv.key());
  const std::vector<std::string> expected{
      "id",         "tool",    "account",        "prompt",          "cwd",          "permission_mode",
      "status",     "started_at", "ended_at",    "last_action",     "session_id",   "cost_usd",
      "actions",    "turns",   "error",          "exit_code",       "placement",    "target_device",
      "org",        "fallbacks_used", "log_tail"};
  EXPECT_EQ(keys, expected);  // fallback_accounts is left out when empty
  EXPECT_EQ(r.at("account"), "claude-system");
  EXPECT_EQ(r.at("cwd").as_string(), stdfs::canonical(root_ / "work").string());
  EXPECT_EQ(r.at("session_id"), "sess-1");
  EXPECT_EQ(r.at("last_action"), "Bash: ls");
  EXPECT_EQ(r.at("cost_usd").as_double(), 0.5);
  EXPECT_EQ(r.at("turns"), 1);
  EXPECT_EQ(r.at("exit_code"), 0);
  EXPECT_TRUE(r.at("error").is_null());

  // A follower of an ended run gets the backlog, then the close with the status.
  auto seen = follow(id);
  const std::vector<std::string> log{"OPEN", "[start] claude ", "[session] started (model fake)", "[tool] Bash: ls",
                                     "[done] all done", "[status] done", "CLOSE 1000 done"};
  EXPECT_EQ(seen, log);

  // The list holds it; the prompt never reached the command line.
  auto list = curl("GET", "/v1/agents");
  EXPECT_EQ(json::parse(list.body).as_array().size(), 1u);
  std::ifstream args(root_ / "bin/claude.args");
  std::string first_args;
  std::getline(args, first_args);
  EXPECT_EQ(first_args, "-p --output-format stream-json --verbose --permission-mode default");

  // A follow-up resumes the agent's session on the same record.
  auto m = curl("POST", "/v1/agents/" + id + "/message", R"({"prompt":"  again please\nmore  "})");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(json::parse(m.body), (json::value{{"ok", true}, {"id", id}}));
  r = wait_ended(id);
  EXPECT_EQ(r.at("status"), "done");
  EXPECT_EQ(r.at("turns"), 2);
  EXPECT_EQ(r.at("cost_usd").as_double(), 0.75);
  auto tail = r.at("log_tail").as_array();
  EXPECT_NE(std::find(tail.begin(), tail.end(), json::value("[you] again please")), tail.end());
  EXPECT_NE(std::find(tail.begin(), tail.end(), json::value("[start] claude (follow-up)")), tail.end());
  std::string second_args;
  std::getline(args, second_args);
  EXPECT_EQ(second_args,
            "-p --output-format stream-json --verbose --permission-mode default --resume sess-1");
  // The busy record refuses another follow-up; an unknown one is not found.
  EXPECT_EQ(curl("POST", "/v1/agents/0123/message", R"({"prompt":"x"})").status, 404);
  EXPECT_EQ(curl("GET", "/v1/agents/" + id + "x").status, 404);
  // A log request that is no WebSocket upgrade is refused before the run is looked up.
  EXPECT_EQ(curl("GET", "/v1/agents/" + id + "x/log").status, 400);
  auto upgrade = j8::e2e::curl_answer(
      j8::e2e::run({"curl", "-s", "-m", "10", "-w", "\n%{http_code}", "-H", "Connection: Upgrade", "-H",
                    "Upgrade: websocket", "-H", "Sec-WebSocket-Version: 13", "-H",
                    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==",
                    "http://127.0.0.1:" + std::to_string(port_) + "/v1/agents/" + id + "x/log"})
          .out);
  EXPECT_EQ(upgrade.status, 404);
  EXPECT_EQ(json::parse(upgrade.body).at("message"), json::value("no agent " + id + "x"));
}

// A hub run: the agent runs here with this program's MCP server named in
// its own file and the instructions to work on the target device; a
// follow-up loads the server again without them.
TEST_F(AgentRunsTest, HubRunNamesThisProgramsMcpServer) {
  auto d = start_daemon();
  const std::string cwd = (root_ / "work").string();
  struct Refused {
    json::object body;
    std::string message;
  } refused[] = {
      {{{"placement", "hub"}}, "placement hub needs `target_device`, the machine the agent should control"},
      {{{"placement", "hub"}, {"target_device", "mac; rm"}}, "target_device must be a tailnet device name"},
      {{{"target_device", "mac"}}, "`target_device` is only for placement hub"},
  };
  for (auto& r : refused) {
    r.body["tool"] = "claude";
    r.body["prompt"] = "ok";
    r.body["cwd"] = cwd;
    auto a = curl("POST", "/v1/agents", json::serialize(r.body));
    EXPECT_EQ(a.status, 400) << a.body;
    EXPECT_EQ(json::parse(a.body).at("message"), json::value(r.message)) << a.body;
  }
  json::object b{{"tool", "claude"}, {"prompt", "ok"}, {"cwd", cwd}, {"placement", "hub"}, {"target_device", "mac"}};
  auto a = curl("POST", "/v1/agents", json::serialize(b));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id(json::parse(a.body).at("id").as_string());
  json::object r = wait_ended(id);
  EXPECT_EQ(r.at("status"), "done");
  EXPECT_EQ(r.at("placement"), "hub");
  EXPECT_EQ(r.at("target_device"), "mac");

  const stdfs::path entry = root_ / "config/J8/agents" / (id + ".mcp.json");
  std::ifstream in(entry);
  const std::string text{std::istreambuf_iterator<char>(in), {}};
  json::object server{{"command", stdfs::canonical(J8_PROGRAM).string()}, {"args", json::array{"mcp"}}};
  EXPECT_EQ(text, json::serialize(json::object{{"mcpServers", json::object{{"j8", server}}}}));
  std::ifstream args(root_ / "bin/claude.args");
  std::string first, second;
  std::getline(args, first);
  EXPECT_NE(first.find(" --append-system-prompt You run on the machine "), std::string::npos) << first;
  EXPECT_NE(first.find("control another machine, mac, through the J8 tools"), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with(" --mcp-config " + entry.string())) << first;

  ASSERT_EQ(curl("POST", "/v1/agents/" + id + "/message", R"({"prompt":"again"})").status, 200);
  EXPECT_EQ(wait_ended(id).at("status"), "done");
  std::getline(args, second);
  EXPECT_EQ(second, "-p --output-format stream-json --verbose --permission-mode default --resume sess-1 --mcp-config " +
                        entry.string());
}

// The kill switch, engaged with `j8 kill on`, stops the live run and ends
// the agent's own children; a new run is refused while it holds.
TEST_F(AgentRunsTest, KillSwitchStopsTheLiveRun) {
  auto d = start_daemon();
  const std::string id = start_run("sleep");
  for (int i = 0; i < 200 && get_run(id).at("status") != "running"; ++i) std::this_thread::sleep_for(50ms);
  const pid_t agent = agent_pid();
  ASSERT_GT(agent, 0);
  j8::process::CaptureOptions o;
  o.env_changes["XDG_CONFIG_HOME"] = (root_ / "config").string();
  o.env_changes["HOME"] = (root_ / "user").string();
  o.env_changes["J8_DAEMON_PORT"] = std::to_string(port_);
  o.timeout = 60s;
  auto on = j8::process::run_capture({J8_PROGRAM, "kill", "on"}, o);
  ASSERT_EQ(on.status.code, 0) << on.err;
  json::object r = wait_ended(id);
  EXPECT_EQ(r.at("status"), "stopped");
  // The agent's process group is gone with it.
  for (int i = 0; i < 100 && ::kill(-agent, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_NE(::kill(-agent, 0), 0);
  auto refused = curl("POST", "/v1/agents",
                      json::serialize(json::object{{"tool", "claude"}, {"prompt", "ok"}, {"cwd", (root_ / "work").string()}}));
  EXPECT_EQ(refused.status, 423) << refused.body;
}

TEST_F(AgentRunsTest, LiveFollowerSeesBacklogThenLinesThenClose) {
  auto d = start_daemon();
  const std::string id = start_run("tick");
  ASSERT_FALSE(id.empty());
  // Wait until the agent has said its first line.
  for (int i = 0; i < 200; ++i) {
    auto tail = get_run(id).at("log_tail").as_array();
    if (tail.size() >= 2) break;
    std::this_thread::sleep_for(50ms);
  }
  auto fut = std::async(std::launch::async, [&] { return follow(id); });
  std::this_thread::sleep_for(1s);  // the follower is connected and has its backlog
  std::ofstream(root_ / "bin/claude.go") << "";
  auto seen = fut.get();
  const std::vector<std::string> log{"OPEN",           "[start] claude ", "[session] started (model fake)",
                                     "[output] live one", "[output] live two", "[status] done",
                                     "CLOSE 1000 done"};
  EXPECT_EQ(seen, log);
}

// An agent that prints far faster than a follower reads: the agent waits
// for the follower, which gets every line, none skipped.
TEST_F(AgentRunsTest, AFollowerThatKeepsReadingGetsEveryLineOfAFastAgent) {
  auto d = start_daemon();
  const std::string id = start_run("flood");
  ASSERT_FALSE(id.empty());
  for (int i = 0; i < 200 && get_run(id).at("log_tail").as_array().empty(); ++i) std::this_thread::sleep_for(50ms);
  auto fut = std::async(std::launch::async, [&] { return follow(id); });
  std::this_thread::sleep_for(1s);  // the follower is connected and has its backlog
  std::ofstream(root_ / "bin/claude.go") << "";
  auto seen = fut.get();
  std::vector<std::string> output;
  for (const auto& l : seen) {
    EXPECT_FALSE(l.starts_with("[log] skipped")) << l;
    if (l.starts_with("[output] ")) output.push_back(l.substr(9));
  }
  ASSERT_EQ(output.size(), 200000u) << (seen.empty() ? "" : seen.back());
  for (std::size_t i = 0; i < output.size(); ++i) {
    ASSERT_EQ(output[i], "n " + std::to_string(i + 1) + " of a fast agent, with a line as long as a coding agent writes");
  }
  EXPECT_EQ(seen.back(), "CLOSE 1000 done");
}

// The log goes out in runs of frames written together; a client's pings
// meanwhile get their pongs without breaking a frame.
TEST_F(AgentRunsTest, ABigBacklogReachesAPingingFollowerInOrder) {
  auto d = start_daemon();
  const std::string id = start_run("many");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(wait_ended(id).at("status"), "done");
  // The record ends a moment before its log's last line: wait for that line,
  // so that the ring holds what it will keep.
  for (int i = 0; i < 200; ++i) {
    auto tail = get_run(id).at("log_tail").as_array();
    if (!tail.empty() && tail.back() == "[status] done") break;
    std::this_thread::sleep_for(50ms);
  }
  for (int round = 0; round < 3; ++round) {
    auto r = j8::e2e::run({"/usr/bin/python3", (root_ / "ping_follow.py").string(),
                           "ws://127.0.0.1:" + std::to_string(port_) + "/v1/agents/" + id + "/log"},
                          60s);
    ASSERT_EQ(r.status.code, 0) << r.err;
    auto seen = lines_of(r.out);
    ASSERT_FALSE(seen.empty());
    // The ring keeps the last 2,000 lines: outputs 1,002 to 3,000 behind the
    // start line's successor, then the status.
    EXPECT_EQ(seen[0].substr(0, seen[0].find(' ')), "2000") << seen[0];
    EXPECT_TRUE(seen[0].ends_with(" 1000")) << seen[0];
    ASSERT_EQ(seen.size(), 2001u);
    EXPECT_EQ(seen[1], "[output] n 1002");
    for (std::size_t i = 1; i + 1 < seen.size(); ++i) {
      ASSERT_EQ(seen[i], "[output] n " + std::to_string(1001 + i)) << i;
    }
    EXPECT_EQ(seen.back(), "[status] done");
  }
}

TEST_F(AgentRunsTest, ConcurrentStartsNeverPassFourAndARestartFailsTheLiveOnes) {
  auto d = start_daemon();
  std::vector<std::future<j8::e2e::CurlAnswer>> starts;
  json::object b{{"tool", "claude"}, {"prompt", "sleep"}, {"cwd", (root_ / "work").string()}};
  const std::string body = json::serialize(b);
  for (int i = 0; i < 8; ++i) {
    starts.push_back(std::async(std::launch::async, [&] { return curl("POST", "/v1/agents", body); }));
  }
  int accepted = 0, busy = 0;
  std::vector<std::string> ids;
  for (auto& f : starts) {
    auto a = f.get();
    if (a.status == 200) {
      ++accepted;
      ids.emplace_back(json::parse(a.body).at("id").as_string());
    } else {
      // An answer that never came: what the daemon was doing.
      EXPECT_EQ(a.status, 429) << a.body << (a.status == 0 ? d->drain() + j8::e2e::thread_stacks(d->pid()) : "");
      EXPECT_EQ(json::parse(a.body).at("message"), "4 agents are already running; stop one or wait");
      ++busy;
    }
  }
  EXPECT_EQ(accepted, 4);
  EXPECT_EQ(busy, 4);

  // A stop ends one; the others are cut off by a restart.
  auto s = curl("POST", "/v1/agents/" + ids[0] + "/stop");
  EXPECT_EQ(json::parse(s.body), (json::value{{"ok", true}, {"id", ids[0]}, {"status", "stopped"}}));
  d->stop(SIGKILL);
  d.reset();
  d = start_daemon();
  json::object r = get_run(ids[1]);
  EXPECT_EQ(r.at("status"), "failed");
  EXPECT_EQ(r.at("error"), "j8d restarted while this agent was running; its process did not survive");
  EXPECT_EQ(get_run(ids[0]).at("status"), "stopped");
  // Its follower gets the file's lines and the close.
  auto seen = follow(ids[1]);
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[1], "[start] claude ");
  EXPECT_EQ(seen.back(), "CLOSE 1000 failed");
}

// A run whose agent started a child of its own, when the daemon ends: by
// SIGTERM the run is stopped and says so; by SIGKILL the agent dies with
// the daemon and the next daemon ends the group it left. Either way
// nothing of the run's process group remains.
TEST_F(AgentRunsTest, NothingOfARunOutlivesTheDaemon) {
  const struct {
    int signal;
    const char* status;
    const char* error;
  } cases[] = {
      {SIGTERM, "stopped", "j8d stopped while this agent was running"},
      {SIGKILL, "failed", "j8d restarted while this agent was running; its process did not survive"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    stdfs::remove(root_ / "bin/claude.pids");
    auto d = start_daemon();
    const std::string id = start_run("sleep");
    const pid_t agent = agent_pid();
    ASSERT_GT(agent, 0);
    // The agent's `sleep 1000` is running in the agent's group.
    bool sleeping = false;
    for (int i = 0; i < 200 && !sleeping; ++i) {
      auto listed = j8::e2e::run({"pgrep", "-g", std::to_string(agent), "-x", "sleep"}, 10s);
      sleeping = !listed.out.empty();
      if (!sleeping) std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(sleeping);
    for (int i = 0; i < 200 && get_run(id).at("status") != "running"; ++i) std::this_thread::sleep_for(20ms);
    d->stop(c.signal);
    if (c.signal == SIGKILL) {
      // The record as a crash right after the agent's start leaves it: the
      // save that says it runs had not reached the disk.
      const auto file = d->data() / "agents" / (id + ".json");
      json::object saved = json::parse(j8::test_files::slurp(file)).as_object();
      saved["status"] = "starting";
      saved.erase("process_groups");
      std::ofstream(file, std::ios::trunc) << json::serialize(saved);
    }
    d.reset();
    d = start_daemon();
    json::object r = get_run(id);
    EXPECT_EQ(r.at("status"), c.status);
    EXPECT_EQ(r.at("error"), c.error);
    EXPECT_FALSE(r.contains("process_groups"));
    for (int i = 0; i < 250 && ::kill(-agent, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    EXPECT_NE(::kill(-agent, 0), 0) << "the run's process group is still there";
    d.reset();
  }
}

// A second daemon started on the same data folder while the first runs
// ends nothing of the first one's live run: its starter is alive.
TEST_F(AgentRunsTest, ASecondDaemonLeavesTheLiveDaemonsRunAlone) {
  auto d = start_daemon();
  const std::string id = start_run("sleep");
  const pid_t agent = agent_pid();
  ASSERT_GT(agent, 0);
  for (int i = 0; i < 200 && get_run(id).at("status") != "running"; ++i) std::this_thread::sleep_for(20ms);
  std::this_thread::sleep_for(300ms);  // the running record is on the disk
  {
    auto second = std::make_unique<j8::e2e::Daemon>(root_ / "config", std::to_string(j8::e2e::free_port()));
    second->env["HOME"] = (root_ / "user").string();
    second->env["J8_CLAUDE_BIN"] = (root_ / "bin/claude").string();
    second->env["PATH"] = (root_ / "pk").string() + ":/usr/bin:/bin";
    second->start();
    second->wait_for("computer use: helper");
    second->stop(SIGKILL);
  }
  EXPECT_EQ(::kill(-agent, 0), 0) << "the live run's group was ended by the second daemon";
  EXPECT_EQ(::kill(agent, 0), 0);
}

TEST_F(AgentRunsTest, AnAccountARunIsUsingCannotBeDeleted) {
  auto d = start_daemon();
  auto created = curl("POST", "/v1/accounts", R"({"tool":"claude","provider":"anthropic","label":"Work"})");
  ASSERT_EQ(created.status, 200) << created.body;
  json::object b{{"tool", "claude"}, {"account", "claude-work"}, {"prompt", "sleep"}, {"cwd", (root_ / "work").string()}};
  auto started = curl("POST", "/v1/agents", json::serialize(b));
  ASSERT_EQ(started.status, 200) << started.body;
  const std::string id(json::parse(started.body).at("id").as_string());

  auto refused = curl("DELETE", "/v1/accounts/claude-work");
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("an agent is running with this account; stop it first"), std::string::npos) << refused.body;
  EXPECT_EQ(curl("GET", "/v1/accounts/claude-work").status, 200);

  EXPECT_EQ(curl("POST", "/v1/agents/" + id + "/stop").status, 200);
  EXPECT_EQ(wait_ended(id).at("status"), "stopped");
  auto deleted = curl("DELETE", "/v1/accounts/claude-work");
  EXPECT_EQ(deleted.status, 200) << deleted.body;
}

TEST_F(AgentRunsTest, RealAgentsSignedOutFailWithTheirOwnText) {
  const char* peers = std::getenv("J8_AGENT_PEERS");
  stdfs::path prefix = peers ? stdfs::path(peers) : stdfs::path(J8_SOURCE_DIR) / "build/agent-peers";
  // Codex 0.169.0 (the agent kit's peer) signed out retries the network
  // without end; the later one of its own prefix exits with its error.
  const stdfs::path codex = prefix / "codex-0.177.3/bin/codex";
  ASSERT_TRUE(stdfs::exists(prefix / "bin/claude")) << "run scripts/install-deps --test (" << prefix << ")";
  ASSERT_TRUE(stdfs::exists(codex)) << "run scripts/install-deps --test (" << codex << ")";
  auto d = start_daemon(prefix / "bin/claude", codex);
  struct Case {
    std::string tool, error;
  } cases[] = {{"claude", "Not logged in"},
               // Its last line of standard error that starts with "Error:".
               {"codex", "Error: Not logged in. Run `codex login` or set CODEX_API_KEY."}};
  for (const auto& c : cases) {
    json::object b{{"tool", c.tool}, {"prompt", "hello"}, {"cwd", (root_ / "work").string()}};
    auto a = curl("POST", "/v1/agents", json::serialize(b));
    ASSERT_EQ(a.status, 200) << a.body;
    json::object r = wait_ended(std::string(json::parse(a.body).at("id").as_string()));
    EXPECT_EQ(r.at("status"), "failed") << c.tool;
    ASSERT_TRUE(r.at("error").is_string()) << json::serialize(r);
    EXPECT_TRUE(r.at("error").as_string().starts_with(c.error)) << json::serialize(r);
    EXPECT_EQ(r.at("turns"), 1) << c.tool;  // no fallback
  }
}

}  // namespace

namespace {

// `j8 exec`: the account's environment for one program, whose exit code
// becomes j8's.
TEST(ExecCommandTest, PassesTheExitCodeAndNamesTheKnownAccounts) {
  const stdfs::path home = stdfs::temp_directory_path() / ("j8-e2e-exec-" + std::to_string(::getpid()));
  stdfs::remove_all(home);
  stdfs::create_directories(home);
  j8::process::CaptureOptions o;
  o.env_changes["XDG_CONFIG_HOME"] = home.string();
  o.env_changes["HOME"] = home.string();
  o.env_changes["ANTHROPIC_API_KEY"] = "from-the-shell";
  o.timeout = 60s;
  auto ran = j8::process::run_capture(
      {J8_PROGRAM, "exec", "--account", "claude-system", "--", "sh", "-c", "echo \"key=${ANTHROPIC_API_KEY-unset}\"; exit 3"}, o);
  EXPECT_EQ(ran.status.code, 3) << ran.err;
  // This machine's own login carries no key of another account.
  EXPECT_EQ(ran.out, "key=unset\n");
  EXPECT_EQ(ran.err, "");

  auto unknown = j8::process::run_capture({J8_PROGRAM, "exec", "--account", "nobody", "--", "true"}, o);
  EXPECT_EQ(unknown.status.code, 1);
  EXPECT_NE(unknown.err.find("no account \"nobody\" on this machine; known: claude-system, codex-system"),
            std::string::npos)
      << unknown.err;
  auto missing = j8::process::run_capture({J8_PROGRAM, "exec", "--account", "codex-system", "--", "no-such-program-j8"}, o);
  EXPECT_EQ(missing.status.code, 1);
  EXPECT_NE(missing.err.find("could not run no-such-program-j8"), std::string::npos) << missing.err;
  stdfs::remove_all(home);
}

}  // namespace

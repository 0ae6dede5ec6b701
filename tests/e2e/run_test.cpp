// POST /v1/run through the real daemon, with curl as the caller and real
// programs (sh, sleep, head) as what runs: the body checks, exit codes, the
// output cap, a child holding the output open, the time limit and the kill
// switch, which both end the program's whole process group.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using j8::test_files::slurp;

class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    j8::e2e::write_script(temp_.path() / "bin", "pkcheck", "exit 0");
    j8::e2e::write_script(temp_.path() / "bin", "systemd-inhibit", "exit 1");
    daemon_ = std::make_unique<j8::e2e::Daemon>(temp_.path(), std::to_string(port_));
    daemon_->env["PATH"] = (temp_.path() / "bin").string() + ":/usr/bin:/bin";
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
    ASSERT_EQ(post("/v1/policy", R"({"default":{"run":"allow"}})", "PUT").status, 200);
  }

  j8::e2e::CurlAnswer post(const std::string& path, const std::string& body, std::string method = "POST") {
    const stdfs::path file = temp_.path() / ("body-" + std::to_string(bodies_++));
    std::ofstream(file, std::ios::binary) << body;
    auto out = j8::e2e::run({"curl", "-s", "-m", "60", "-w", "\n%{http_code}", "-X", method, "-H",
                             "content-type: application/json", "--data-binary", "@" + file.string(),
                             "http://127.0.0.1:" + std::to_string(port_) + path},
                            70s);
    return j8::e2e::curl_answer(out.out);
  }
  j8::e2e::CurlAnswer run(const bj::value& body) { return post("/v1/run", bj::serialize(body)); }
  bj::object run_ok(const bj::value& body) {
    auto a = run(body);
    EXPECT_EQ(a.status, 200) << bj::serialize(body) << " -> " << a.body;
    if (a.status != 200) return {};
    return bj::parse(a.body).as_object();
  }
  std::string message(const j8::e2e::CurlAnswer& a) {
    auto v = bj::parse(a.body);
    return std::string(v.at("message").as_string());
  }

  j8::fs::test::TempDir temp_;
  std::uint16_t port_ = j8::e2e::free_port();
  std::unique_ptr<j8::e2e::Daemon> daemon_;
  int bodies_ = 0;
};

using j8::e2e::ends_within;

std::vector<pid_t> pids_in(const stdfs::path& file) {
  std::vector<pid_t> out;
  std::ifstream in(file);
  for (pid_t p; in >> p;) out.push_back(p);
  return out;
}

bj::value sh(const std::string& script, bj::object extra = {}) {
  bj::object o = extra;
  o["cmd"] = "sh";
  o["args"] = bj::array{"-c", bj::string(script)};
  return o;
}

TEST_F(RunTest, RefusesBadBodiesWithTheirReasons) {
  const stdfs::path file = temp_.path() / "plain-file";
  std::ofstream(file) << "x";
  bj::array many_args, args_1024;
  for (int i = 0; i < 1025; ++i) many_args.emplace_back("a");
  for (int i = 0; i < 1024; ++i) args_1024.emplace_back("a");
  bj::object many_env;
  for (int i = 0; i < 129; ++i) many_env["V" + std::to_string(i)] = "1";
  struct Case {
    std::string body;
    int status;
    std::string message;  // the start of it
  };
  const std::vector<Case> cases = {
      {R"({"args":[]})", 400, "invalid JSON body: "},
      {R"({"cmd":5})", 400, "invalid JSON body: "},
      {R"({"cmd":"   "})", 400, "cmd must be non-empty, free of NUL bytes and at most 4096 bytes"},
      {R"({"cmd":"a\u0000b"})", 400, "cmd must be non-empty, free of NUL bytes and at most 4096 bytes"},
      {bj::serialize(bj::object{{"cmd", std::string(4097, 'x')}}), 400, "cmd must be non-empty"},
      {bj::serialize(bj::object{{"cmd", "true"}, {"args", many_args}}), 400,
       "too many arguments (max 1024, 524288 bytes total)"},
      {R"({"cmd":"true","args":["a\u0000"]})", 400, "args must not contain NUL bytes"},
      {bj::serialize(bj::object{{"cmd", "true"}, {"env", many_env}}), 400, "env is too large (max 128 variables)"},
      {R"({"cmd":"true","env":{"Z=1":"x","A=B":"y"}})", 400, R"(invalid environment variable "A=B")"},
      {R"({"cmd":"true","env":{"":"y"}})", 400, R"(invalid environment variable "")"},
      {R"({"cmd":"true","timeout_s":0})", 400, "timeout_s must be 1..=3600"},
      {R"({"cmd":"true","timeout_s":3601})", 400, "timeout_s must be 1..=3600"},
      {bj::serialize(bj::object{{"cmd", "true"}, {"cwd", file.string()}}), 400,
       "cwd is not a directory: " + file.string()},
      {R"({"cmd":"j8-no-such-program"})", 404, R"(failed to start "j8-no-such-program": program not found)"},
      {bj::serialize(bj::object{{"cmd", "true"}, {"args", args_1024}, {"timeout_s", 3600}}), 200, ""},
      {R"({"cmd":"true","timeout_s":null,"cwd":null})", 200, ""},
  };
  for (const auto& c : cases) {
    auto a = post("/v1/run", c.body);
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 200) << " -> " << a.body;
    if (c.status != 200 && a.status == c.status) {
      EXPECT_EQ(message(a).rfind(c.message, 0), 0u) << c.body.substr(0, 200) << " -> " << a.body;
    }
  }
}

TEST_F(RunTest, AnswersExitCodesOutputAndArgumentsAsGiven) {
  const stdfs::path work = temp_.path() / "work";
  stdfs::create_directories(work);
  struct Case {
    bj::value body;
    int exit_code;
    std::string out;
    std::string err;
  };
  const std::vector<Case> cases = {
      {bj::object{{"cmd", "true"}}, 0, "", ""},
      {sh("printf out; printf err >&2; exit 3"), 3, "out", "err"},
      // Ended by a signal: 128 plus its number.
      {sh("kill -TERM $$"), 128 + SIGTERM, "", ""},
      {sh("kill -KILL $$"), 128 + SIGKILL, "", ""},
      // No shell between the caller and the program: every argument as sent.
      {bj::object{{"cmd", "printf"}, {"args", bj::array{"%s|", "a b", "$HOME", ";", "*", ""}}}, 0, "a b|$HOME|;|*||", ""},
      {sh("printf %s \"$J8_RUN_VAR\"", {{"env", bj::object{{"J8_RUN_VAR", "from the caller"}}}}), 0, "from the caller", ""},
      {sh("pwd", {{"cwd", work.string()}}), 0, stdfs::canonical(work).string() + "\n", ""},
      // Invalid UTF-8 comes back with a replacement character.
      {sh("printf 'a\\377b'"), 0, "a\xEF\xBF\xBD" "b", ""},
  };
  for (const auto& c : cases) {
    auto r = run_ok(c.body);
    if (r.empty()) continue;
    EXPECT_EQ(r.at("exit_code"), c.exit_code) << bj::serialize(c.body);
    EXPECT_EQ(r.at("stdout").as_string(), c.out) << bj::serialize(c.body);
    EXPECT_EQ(r.at("stderr").as_string(), c.err) << bj::serialize(c.body);
    EXPECT_EQ(r.at("timed_out"), false);
    EXPECT_EQ(r.at("stdout_truncated"), false);
    EXPECT_TRUE(r.at("duration_ms").is_number());
  }
  // Members in their order.
  auto a = run(bj::object{{"cmd", "true"}});
  EXPECT_EQ(a.body.rfind(R"({"exit_code":0,"stdout":"","stderr":"","timed_out":false,"stdout_truncated":false,)"
                         R"("stderr_truncated":false,"duration_ms":)",
                         0),
            0u)
      << a.body;
  // The request's audit record carries what ran and how it ended.
  const std::string audit = slurp(daemon_->audit_path());
  EXPECT_NE(audit.find(R"(cmd=sh args=[\"-c\",\"printf out; printf err >&2; exit 3\"] cwd=- -> exit=Some(3) timed_out=false)"),
            std::string::npos)
      << audit;
}

TEST_F(RunTest, KeepsOneMebibyteOfEachStream) {
  struct Case {
    std::string script;
    std::size_t out_size;
    bool out_cut;
    std::size_t err_size;
    bool err_cut;
    std::string tail;  // how stdout ends
  };
  const std::vector<Case> cases = {
      {"head -c 1048576 /dev/zero | tr '\\0' a", 1'048'576, false, 0, false, "aaa"},
      {"head -c 1048577 /dev/zero | tr '\\0' a", 1'048'576, true, 0, false, "aaa"},
      // Far past the cap, both streams at once: the program is never blocked.
      {"head -c 20000000 /dev/zero | tr '\\0' b; head -c 3000000 /dev/zero >&2", 1'048'576, true, 1'048'576, true,
       "bbb"},
      // A two-byte letter cut by the cap shows as a replacement character.
      {"head -c 1048575 /dev/zero | tr '\\0' a; printf '\\303\\251'", 1'048'575 + 3, true, 0, false,
       "a\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    auto r = run_ok(sh(c.script));
    if (r.empty()) continue;
    const auto& out = r.at("stdout").as_string();
    EXPECT_EQ(out.size(), c.out_size) << c.script;
    EXPECT_EQ(r.at("stdout_truncated"), c.out_cut) << c.script;
    EXPECT_EQ(r.at("stderr").as_string().size(), c.err_size) << c.script;
    EXPECT_EQ(r.at("stderr_truncated"), c.err_cut) << c.script;
    EXPECT_EQ(std::string(out).substr(out.size() - c.tail.size()), c.tail) << c.script;
    EXPECT_EQ(r.at("exit_code"), 0) << c.script;
  }
}

TEST_F(RunTest, AChildHoldingTheOutputOpenDoesNotHoldTheAnswer) {
  const stdfs::path pids = temp_.path() / "held-pids";
  auto r = run_ok(sh("sleep 120 & echo $! > '" + pids.string() + "'; echo gone"));
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.at("exit_code"), 0);
  EXPECT_EQ(r.at("timed_out"), false);
  // Its reader was still waiting for the end of the stream.
  EXPECT_EQ(r.at("stdout").as_string(), "");
  EXPECT_EQ(r.at("stdout_truncated"), false);
  for (pid_t p : pids_in(pids)) ::kill(p, SIGKILL);
}

TEST_F(RunTest, TheTimeLimitEndsTheWholeProcessGroup) {
  const stdfs::path pids = temp_.path() / "group-pids";
  // One child ignores SIGTERM, so only the SIGKILL that follows ends it.
  const std::string script = "sleep 300 & echo $! >> '" + pids.string() +
                             "'; (trap '' TERM; while :; do sleep 1; done) & echo $! >> '" + pids.string() +
                             "'; echo started; exec sleep 300";
  auto r = run_ok(sh(script, {{"timeout_s", 1}}));
  ASSERT_FALSE(r.empty());
  EXPECT_TRUE(r.at("exit_code").is_null()) << bj::serialize(r);
  EXPECT_EQ(r.at("timed_out"), true);
  const auto started = pids_in(pids);
  ASSERT_EQ(started.size(), 2u);
  for (pid_t p : started) {
    EXPECT_TRUE(ends_within(p, 10s)) << "process " << p << " outlived the run";
    ::kill(p, SIGKILL);
  }
  const std::string audit = slurp(daemon_->audit_path());
  EXPECT_NE(audit.find("-> exit=None timed_out=true"), std::string::npos) << audit;
}

TEST_F(RunTest, EngagingTheKillSwitchStopsARunningCommand) {
  const stdfs::path pids = temp_.path() / "kill-pids";
  const std::string script = "sleep 300 & echo $! > '" + pids.string() + "'; exec sleep 300";
  auto running = std::async(std::launch::async, [&] { return run(sh(script, {{"timeout_s", 600}})); });
  for (int i = 0; i < 200 && pids_in(pids).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(pids_in(pids).size(), 1u);
  ASSERT_EQ(post("/v1/kill", R"({"engaged":true})").status, 200);
  auto a = running.get();
  EXPECT_EQ(a.status, 423) << a.body;
  EXPECT_EQ(message(a), "the kill switch was engaged; the command was stopped");
  const pid_t child = pids_in(pids).front();
  EXPECT_TRUE(ends_within(child, 10s)) << "the run's child outlived the kill switch";
  ::kill(child, SIGKILL);
  EXPECT_EQ(run(bj::object{{"cmd", "true"}}).status, 423);
  ASSERT_EQ(post("/v1/kill", R"({"engaged":false})").status, 200);
  EXPECT_EQ(run(bj::object{{"cmd", "true"}}).status, 200);
}

}  // namespace

namespace {

TEST_F(RunTest, StoppingTheDaemonEndsTheGroupsOfItsRuns) {
  const stdfs::path pids = temp_.path() / "stop-pids";
  const std::string script = "sleep 300 & echo $! > '" + pids.string() + "'; exec sleep 300";
  auto running = std::async(std::launch::async, [&] { return run(sh(script, {{"timeout_s", 600}})); });
  for (int i = 0; i < 200 && pids_in(pids).empty(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(pids_in(pids).size(), 1u);
  daemon_->signal(SIGTERM);
  ASSERT_TRUE(daemon_->wait_exit(60s)) << daemon_->log();
  running.get();
  const pid_t child = pids_in(pids).front();
  EXPECT_TRUE(ends_within(child, 10s)) << "the run's child outlived the daemon";
  ::kill(child, SIGKILL);
}

}  // namespace

namespace {

TEST_F(RunTest, ThirtyTwoRunsAtOnceAndTheSlotsComeBack) {
  const stdfs::path pids = temp_.path() / "slot-pids";
  const std::string script = "echo $$ >> '" + pids.string() + "'; exec sleep 300";
  std::vector<std::future<j8::e2e::CurlAnswer>> running;
  for (int i = 0; i < 32; ++i) {
    running.push_back(std::async(std::launch::async, [&] { return run(sh(script, {{"timeout_s", 600}})); }));
  }
  for (int i = 0; i < 600 && pids_in(pids).size() < 32; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(pids_in(pids).size(), 32u);
  auto refused = run(bj::object{{"cmd", "true"}});
  EXPECT_EQ(refused.status, 429) << refused.body;
  EXPECT_EQ(message(refused), "too many commands are running at once; try again shortly");
  // Runs that the kill switch stops give their slots back.
  ASSERT_EQ(post("/v1/kill", R"({"engaged":true})").status, 200);
  for (auto& r : running) EXPECT_EQ(r.get().status, 423);
  ASSERT_EQ(post("/v1/kill", R"({"engaged":false})").status, 200);
  for (pid_t p : pids_in(pids)) EXPECT_TRUE(ends_within(p, 10s)) << p;
  EXPECT_EQ(run(bj::object{{"cmd", "true"}}).status, 200);
}

}  // namespace

namespace {

// The run writes the ids of its shell and of the shell's child, then waits.
std::string leaving_script(const stdfs::path& pids) {
  return "sleep 300 & echo $! $$ > '" + pids.string() + ".new'; mv '" + pids.string() + ".new' '" + pids.string() +
         "'; wait";
}

// A caller that goes away while its run runs, killed or closing its socket:
// the run's whole group ends (TERM, then KILL), long before its time limit.
TEST_F(RunTest, ACallerLeavingEndsTheRunsWholeGroup) {
  const std::string caller_py = std::string(J8_SOURCE_DIR) + "/tests/e2e/data/run_caller.py";
  struct Case {
    std::string name;
    bool curl;
  };
  for (const Case& c : {Case{"curl killed", true}, Case{"python closes its socket", false}}) {
    SCOPED_TRACE(c.name);
    const stdfs::path pids = temp_.path() / ("leave-pids-" + std::to_string(bodies_++));
    const std::string body = bj::serialize(sh(leaving_script(pids), {{"timeout_s", 600}}));
    if (c.curl) {
      j8::process::SpawnOptions o;
      o.argv = {"curl", "-s", "-m", "600", "-X", "POST", "-H", "content-type: application/json", "--data-binary",
                body, "http://127.0.0.1:" + std::to_string(port_) + "/v1/run"};
      o.out = j8::process::Stdio::Null;
      auto curl = j8::process::spawn(o);
      for (int i = 0; i < 1200 && pids_in(pids).empty(); ++i) std::this_thread::sleep_for(50ms);
      curl.kill_group(SIGKILL);
      curl.wait();
    } else {
      auto left = j8::e2e::run({"/usr/bin/python3", caller_py, "leave", std::to_string(port_), body, pids.string()}, 90s);
      EXPECT_EQ(left.out, "LEFT\n") << left.err;
    }
    const auto started = pids_in(pids);
    ASSERT_EQ(started.size(), 2u) << daemon_->log();
    for (pid_t p : started) {
      EXPECT_TRUE(ends_within(p, 30s)) << "process " << p << " outlived its caller\n" << daemon_->log();
      ::kill(p, SIGKILL);
    }
  }
  // The slots came back.
  EXPECT_EQ(run(bj::object{{"cmd", "true"}}).status, 200);
}

// A second request sent on the connection while the first runs is not
// taken for the caller leaving: both are answered, in order.
TEST_F(RunTest, APipelinedRequestDoesNotEndTheRunningOne) {
  const std::string caller_py = std::string(J8_SOURCE_DIR) + "/tests/e2e/data/run_caller.py";
  const stdfs::path started = temp_.path() / "pipe-started";
  const stdfs::path go = temp_.path() / "pipe-go";
  const std::string first = bj::serialize(sh("touch '" + started.string() + "'; while [ ! -e '" + go.string() +
                                              "' ]; do sleep 0.05; done; echo one",
                                              {{"timeout_s", 120}}));
  const std::string second = bj::serialize(sh("echo two"));
  auto r = j8::e2e::run(
      {"/usr/bin/python3", caller_py, "pipeline", std::to_string(port_), first, started.string(), go.string(), second},
      150s);
  ASSERT_EQ(r.status.code, 0) << r.err;
  const auto one = r.out.find(R"("stdout":"one\n")");
  const auto two = r.out.find(R"("stdout":"two\n")");
  EXPECT_NE(one, std::string::npos) << r.out;
  EXPECT_NE(two, std::string::npos) << r.out;
  EXPECT_LT(one, two) << r.out;
  EXPECT_EQ(r.out.rfind("HTTP/1.1 200", 0), 0u) << r.out;
}

}  // namespace

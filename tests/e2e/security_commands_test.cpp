// The security commands against a real `j8 daemon` (connect-only, on a free
// port, with a temporary data directory): policy, kill switch, approvals,
// audit, devices and trust with a fake `tailscale` first on PATH, and a fake
// `pkcheck` that confirms the person's presence for security changes. Every
// --json output goes through jq.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace fs = std::filesystem;
using j8::process::CaptureResult;

std::string fmt_hex(char c) {
  const char* digits = "0123456789ABCDEF";
  auto u = static_cast<unsigned char>(c);
  return {digits[u >> 4], digits[u & 15]};
}

class Daemon : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("j8-e2e-sec-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cfg");
    fs::create_directories(dir_ / "bin");
    port_ = std::to_string(j8::e2e::free_port());
    std::ofstream(dir_ / "bin" / "tailscale") << R"sh(#!/bin/sh
case "$1" in
status) cat <<'J'
{"BackendState":"Running","Self":{"HostName":"pc","DNSName":"pc.tail.ts.net.","OS":"linux","TailscaleIPs":["127.0.0.1"],"UserID":1,"Online":true},
 "Peer":{"a":{"HostName":"mac","DNSName":"mac.tail.ts.net.","OS":"macOS","TailscaleIPs":["127.0.0.9"],"UserID":1,"Online":false}},
 "User":{"1":{"ID":1,"LoginName":"me@example.com"}}}
J
;;
*) exit 1;;
esac
)sh";
    fs::permissions(dir_ / "bin" / "tailscale", fs::perms::owner_all);
    // polkit's check, as if the person confirmed at the screen.
    std::ofstream(dir_ / "bin" / "pkcheck") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir_ / "bin" / "pkcheck", fs::perms::owner_all);
    // A dial endpoint port of this computer's own: at the usual one, a
    // daemon of another test on this machine answers for its devices.
    fs::create_directories(dir_ / "cfg" / "J8");
    std::ofstream(dir_ / "cfg" / "J8" / "connect.json") << "{\"local_port\":" << j8::e2e::free_port() << "}";
    fs::permissions(dir_ / "cfg" / "J8" / "connect.json", fs::perms::owner_read | fs::perms::owner_write);
    env_ = {{"XDG_CONFIG_HOME", (dir_ / "cfg").string()},
            {"J8_DAEMON_PORT", port_},
            {"J8_CONNECT_ONLY", "1"},
            {"J8_LOG", std::nullopt},
            {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}};
    j8::process::SpawnOptions o;
    // The daemon's log goes to a file the tests may read.
    o.argv = {"/bin/sh", "-c", "exec \"$0\" daemon --connect-only 2>>\"$1\"", J8_PROGRAM,
              (dir_ / "daemon.log").string()};
    o.env_changes = env_;
    o.out = j8::process::Stdio::Null;
    o.err = j8::process::Stdio::Null;
    daemon_ = j8::process::spawn(o);
    for (int i = 0; i < 100; ++i) {
      if (daemon_.try_wait()) break;
      if (curl({"-s", "-o", "/dev/null", url("/v1/info")}).status.success()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    FAIL() << "j8 daemon did not start";
  }
  void TearDown() override {
    if (!daemon_.reaped()) {
      daemon_.kill_group(SIGTERM);
      daemon_.wait();
    }
    fs::remove_all(dir_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

  CaptureResult j8(std::vector<std::string> args, std::string stdin_data = {}) {
    args.insert(args.begin(), J8_PROGRAM);
    j8::process::CaptureOptions o;
    o.env_changes = env_;
    o.timeout = std::chrono::seconds(60);
    o.stdin_data = std::move(stdin_data);
    return j8::process::run_capture(args, o);
  }
  CaptureResult curl(std::vector<std::string> args) {
    args.insert(args.begin(), "curl");
    j8::process::CaptureOptions o;
    o.timeout = std::chrono::seconds(60);
    return j8::process::run_capture(args, o);
  }
  // jq's verdict on `text` as JSON, with `filter`.
  std::string jq(const std::string& text, const std::string& filter) {
    j8::process::CaptureOptions o;
    o.stdin_data = text;
    auto r = j8::process::run_capture({"jq", "-c", filter}, o);
    EXPECT_TRUE(r.status.success()) << "not JSON: " << text;
    return r.out;
  }
  std::string id_waiting() {
    std::string id;
    for (int i = 0; i < 100 && id.empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      id = jq(j8({"approvals", "--json"}).out, ".[0].id // empty");
    }
    return id.size() > 3 ? id.substr(1, id.size() - 3) : std::string();  // "…"\n
  }
  // POST /v1/run from curl, which waits for the answer; its body goes to run.out.
  j8::process::Child run_waiting(const std::string& body = R"({"cmd":"true","args":[]})") {
    j8::process::SpawnOptions o;
    o.argv = {"curl", "-s", "-o", (dir_ / "run.out").string(), "-X", "POST", "-H", "Content-Type: application/json",
              "-d", body, url("/v1/run")};
    return j8::process::spawn(o);
  }
  std::string run_answer() {
    std::ifstream in(dir_ / "run.out");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path dir_;
  std::string port_;
  std::map<std::string, std::optional<std::string>> env_;
  j8::process::Child daemon_;
};

TEST_F(Daemon, PolicyShowAndChange) {
  auto show = j8({"policy"});
  ASSERT_EQ(show.status.code, 0) << show.err;
  EXPECT_NE(show.out.find("Access policy on "), std::string::npos);
  auto set = j8({"policy", "set", "Files", "ask"});
  ASSERT_EQ(set.status.code, 0) << set.err;
  EXPECT_NE(set.out.find("    files        ask\n"), std::string::npos) << set.out;
  // A tailnet device is kept under its node name.
  auto caller = j8({"policy", "set", "run", "allow", "--caller", "Mac"});
  ASSERT_EQ(caller.status.code, 0) << caller.err;
  EXPECT_NE(caller.out.find("    mac                  run=allow\n"), std::string::npos) << caller.out;
  // A caller that is no device is refused with the devices there are, and
  // one without an override with the overrides there are.
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  } refusals[] = {
      {{"policy", "set", "run", "allow", "--caller", "laptop"},
       "Error: \"laptop\" is not a device that can call this computer; the devices are: mac (tailnet device)\n"},
      {{"policy", "unset", "run", "--caller", "nobody"},
       "Error: \"nobody\" is not a device that can call this computer; the devices are: mac (tailnet device)\n"},
      {{"policy", "unset", "files", "--caller", "mac"}, "Error: this computer has no override of files for \"mac\"; its "
                                                        "overrides are run=allow\n"},
  };
  for (const auto& r : refusals) {
    auto refused = j8(r.args);
    EXPECT_EQ(refused.status.code, 1) << refused.out;
    EXPECT_EQ(refused.err, r.err);
  }
  auto unset = j8({"policy", "unset", "run", "--caller", "mac"});
  EXPECT_NE(unset.out.find("  per-device overrides: none\n"), std::string::npos) << unset.out;
  auto none = j8({"policy", "unset", "run", "--caller", "mac"});
  EXPECT_EQ(none.err, "Error: this computer has no per-device overrides, so none for \"mac\"\n");
  auto bad = j8({"policy", "set", "nosuchscope", "allow"});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_NE(bad.err.find("refused (bad_request)"), std::string::npos) << bad.err;
}

TEST_F(Daemon, KillSwitchLocksGuardedRoutes) {
  auto on = j8({"kill", "on"});
  ASSERT_EQ(on.status.code, 0) << on.out << on.err;
  EXPECT_NE(on.out.find("kill switch ENGAGED"), std::string::npos);
  auto run = curl({"-s", "-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"cmd":"true","args":[]})",
                   url("/v1/run")});
  EXPECT_EQ(jq(run.out, ".error"), "\"locked\"\n") << run.out;
  auto show = j8({"kill"});
  EXPECT_NE(show.out.find("kill switch ENGAGED"), std::string::npos);
  EXPECT_NE(show.out.find("(nothing was changed; "), std::string::npos);
  auto off = j8({"kill", "--off"});
  ASSERT_EQ(off.status.code, 0) << off.out << off.err;
  EXPECT_NE(off.out.find("kill switch released"), std::string::npos);
  auto info = curl({"-s", url("/v1/info")});
  EXPECT_EQ(jq(info.out, ".kill_switch"), "false\n");
}

// Releasing is a security change: without the person's confirmation it is
// refused and the switch stays engaged.
TEST_F(Daemon, KillSwitchReleaseNeedsPresence) {
  ASSERT_EQ(j8({"kill", "on"}).status.code, 0);
  std::ofstream(dir_ / "bin" / "pkcheck", std::ios::trunc) << "#!/bin/sh\nexit 3\n";
  auto off = j8({"kill", "off"});
  EXPECT_EQ(off.status.code, 1);
  EXPECT_NE(off.out.find("(presence_required)"), std::string::npos) << off.out;
  EXPECT_NE(j8({"kill"}).out.find("kill switch ENGAGED"), std::string::npos);
}

TEST_F(Daemon, ApprovalWaitsAndIsDecided) {
  auto list = j8({"approvals", "--json"});
  ASSERT_EQ(list.status.code, 0) << list.err;
  EXPECT_EQ(jq(list.out, "length"), "0\n");
  EXPECT_NE(j8({"approvals"}).out.find("Nothing is waiting for approval on "), std::string::npos);

  for (std::string decision : {"deny", "approve"}) {
    // A request that needs approval (run is `ask` by default) waits.
    auto waiting = run_waiting();
    std::string id = id_waiting();
    ASSERT_FALSE(id.empty());
    EXPECT_NE(j8({"approvals"}).out.find(id), std::string::npos);
    auto d = j8({"approvals", decision, id});
    ASSERT_EQ(d.status.code, 0) << d.err;
    EXPECT_EQ(d.out, (decision == "deny" ? "Denied " : "Approved ") + id + ".\n");
    waiting.wait();
    // Approved, the request reaches its handler, which runs the program.
    if (decision == "deny") {
      EXPECT_EQ(jq(run_answer(), ".error"), "\"approval_denied\"\n") << run_answer();
    } else {
      EXPECT_EQ(jq(run_answer(), "[.error, .exit_code, .timed_out]"), "[null,0,false]\n") << run_answer();
    }
  }
  auto records = j8({"audit", "--json", "--limit", "50"});
  EXPECT_EQ(jq(records.out, "[.[] | select(.endpoint == \"/v1/run\") | .decision]"),
            "[\"ask:approved\",\"ask:denied\"]\n");
}

// A held request is described from the body as its handler reads it: run
// arguments that are not texts make the body unreadable, so the person sees
// only that a command would run, and the approved request is then refused.
// (The number forms of descriptions are checked in the gate's own tests.)
TEST_F(Daemon, ARunBodyItsHandlerCannotReadIsDescribedGenerically) {
  auto waiting = run_waiting(R"({"cmd":"echo","args":[80.0,1e21,"x"]})");
  std::string id = id_waiting();
  ASSERT_FALSE(id.empty());
  const std::string summary = jq(j8({"approvals", "--json"}).out, ".[0].summary");
  EXPECT_EQ(summary, "\"run a command\"\n");
  ASSERT_EQ(j8({"approvals", "approve", id}).status.code, 0);
  waiting.wait();
  EXPECT_EQ(jq(run_answer(), ".error"), "\"bad_request\"\n") << run_answer();
}

// What could make a command look like another (a right-to-left override, a
// zero-width space) is shown escaped to the person asked.
TEST_F(Daemon, ARunsApprovalTextEscapesFormatCharacters) {
  auto waiting = run_waiting("{\"cmd\":\"rm\",\"args\":[\"report\u202egpj.sh\",\"a\u200bb\"]}");
  std::string id = id_waiting();
  ASSERT_FALSE(id.empty());
  const std::string summary = jq(j8({"approvals", "--json"}).out, ".[0].summary");
  EXPECT_EQ(summary, R"("run command: rm \"report\\u{202e}gpj.sh\" \"a\\u{200b}b\"")" "\n");
  ASSERT_EQ(j8({"approvals", "deny", id}).status.code, 0);
  waiting.wait();
}

// A decision signed with an approver key registered on the daemon. From this
// machine's own account the daemon takes it as the local decision it is.
TEST_F(Daemon, ApprovalDecidedWithApproverKey) {
  // Seed 01..20 and its Ed25519 public key.
  std::ofstream(dir_ / "approver.key") << "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n";
  auto add = curl({"-s", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                   R"({"pubkey":"ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=","label":"phone"})",
                   url("/v1/approvers")});
  EXPECT_EQ(jq(add.out, ".label"), "\"phone\"\n") << add.out;
  auto waiting = run_waiting();
  std::string id = id_waiting();
  ASSERT_FALSE(id.empty());
  auto d = j8({"approvals", "approve", id, "--key", (dir_ / "approver.key").string(), "--json"});
  ASSERT_EQ(d.status.code, 0) << d.err;
  EXPECT_EQ(jq(d.out, "[.ok, .id, .decision, .remembered]"), "[true,\"" + id + "\",\"approve\",false]\n");
  waiting.wait();
  // Approved, the command ran.
  EXPECT_EQ(jq(run_answer(), "[.error, .exit_code]"), "[null,0]\n") << run_answer();
  // An id that is not waiting is refused before anything is signed.
  auto gone = j8({"approvals", "deny", id, "--key", (dir_ / "approver.key").string()});
  EXPECT_EQ(gone.status.code, 1);
  EXPECT_NE(gone.err.find("no pending approval \"" + id + "\" on "), std::string::npos) << gone.err;
}

// The request guard and the route's handler read one body once, with one
// reader. Bodies that two readers might read differently (deep nesting,
// members given twice, unknown members, the array form) must never let a
// security change through without the person's presence: with the presence
// check refusing, each is refused and nothing changes.
TEST_F(Daemon, SecurityChangesReadTheBodyOnceAndFailClosed) {
  // The request below must still wait when the last body is sent.
  auto longer = curl({"-s", "-X", "PUT", "-H", "Content-Type: application/json", "-d", R"({"approval_timeout_s":900})",
                      url("/v1/policy")});
  ASSERT_EQ(jq(longer.out, ".approval_timeout_s"), "900\n") << longer.out;
  auto waiting = run_waiting();
  std::string id = id_waiting();
  ASSERT_FALSE(id.empty());
  ASSERT_EQ(j8({"kill", "on"}).status.code, 0);
  std::string policy_before = curl({"-s", url("/v1/policy")}).out;
  std::ofstream(dir_ / "bin" / "pkcheck", std::ios::trunc) << "#!/bin/sh\nexit 3\n";

  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  auto deep_objects = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "{\"k\":";
    s += "0";
    return s + std::string(n, '}');
  };
  const std::string pubkey = "ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=";
  struct Case {
    std::string method, path, body;
    int status;         // 403 presence_required, or 400 bad_request
  };
  std::vector<Case> cases;
  // The plain body and bodies another reader might see differently: each
  // needs presence, or is refused when its handler cannot read it.
  struct Route {
    std::string method, path, plain, array_form, duplicate;
  };
  for (const Route& r : {
           Route{"POST", "/v1/approvals/" + id, R"("decision":"approve","remember":true)", R"(["approve",true,1,null,null])",
                 R"("decision":"deny","decision":"approve","remember":true)"},
           Route{"POST", "/v1/kill", R"("engaged":false)", "[false]", R"("engaged":true,"engaged":false)"},
           Route{"PUT", "/v1/policy", R"("default":{"run":"allow","admin":"allow"})",
                 R"([{"run":"allow","admin":"allow"},null,null])",
                 R"("default":{"run":"deny"},"default":{"run":"allow"})"},
           Route{"POST", "/v1/approvers", R"("pubkey":")" + pubkey + R"(","label":"x")",
                 R"([")" + pubkey + R"(","x"])", R"("pubkey":"a","pubkey":")" + pubkey + R"(","label":"x")"},
       }) {
    cases.push_back({r.method, r.path, "{" + r.plain + "}", 403});
    // Deeper than any parser's default limit, and as deep as the route's
    // 4096-byte limit allows.
    for (int depth : {33, 127, 200, 1900}) {
      cases.push_back({r.method, r.path, "{" + r.plain + ",\"x\":" + nest(depth) + "}", 403});
      cases.push_back({r.method, r.path, "{\"x\":" + deep_objects(std::min(depth, 600)) + "," + r.plain + "}", 403});
    }
    cases.push_back({r.method, r.path, "{\"unknown\":{\"decision\":\"deny\"}," + r.plain + ",\"z\":null}", 403});
    cases.push_back({r.method, r.path, r.array_form, 403});
    cases.push_back({r.method, r.path, "{" + r.duplicate + "}", 400});
    cases.push_back({r.method, r.path, "{" + r.plain + "} {}", 400});
  }
  // The approval id read as the handler reads it: percent-decoded.
  cases.push_back({"POST", "/v1/approvals/%" + fmt_hex(id[0]) + id.substr(1),
                   R"({"decision":"approve","remember":true})", 403});
  cases.push_back({"DELETE", "/v1/approvers/0011223344556677", "", 403});

  auto send = [&](const Case& c) {
    std::ofstream(dir_ / "body.json", std::ios::trunc) << c.body;
    std::vector<std::string> args = {"-s", "-w", "\n%{http_code}", "-X", c.method};
    if (!c.body.empty()) {
      args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", "@" + (dir_ / "body.json").string()});
    }
    args.push_back(url(c.path));
    auto r = curl(args);
    auto nl = r.out.rfind('\n');
    ASSERT_NE(nl, std::string::npos) << c.path;
    std::string label = c.method + " " + c.path + " " + c.body.substr(0, 80);
    EXPECT_EQ(r.out.substr(nl + 1), std::to_string(c.status)) << label << "\n" << r.out;
    EXPECT_EQ(jq(r.out.substr(0, nl), ".error"), c.status == 403 ? "\"presence_required\"\n" : "\"bad_request\"\n")
        << label << "\n" << r.out;
  };
  for (const auto& c : cases) send(c);

  // Nothing changed: the request still waits, the switch is on, the policy
  // and the approver keys are as they were.
  EXPECT_EQ(jq(j8({"approvals", "--json"}).out, "[.[].id]"), "[\"" + id + "\"]\n");
  EXPECT_NE(j8({"kill"}).out.find("kill switch ENGAGED"), std::string::npos);
  EXPECT_EQ(curl({"-s", url("/v1/policy")}).out, policy_before);
  EXPECT_EQ(jq(curl({"-s", url("/v1/approvers")}).out, "length"), "0\n");
  // The presence prompt named the waiting request itself, also when its id
  // came percent-encoded.
  std::ifstream in(dir_ / "daemon.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(log.find("request on this computer: run command: true"), std::string::npos) << log;
  EXPECT_EQ(log.find("approve the request "), std::string::npos) << log;

  // With the person present, the deep body is approved and remembered, as
  // the handler read it.
  std::ofstream(dir_ / "bin" / "pkcheck", std::ios::trunc) << "#!/bin/sh\nexit 0\n";
  auto ok = curl({"-s", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                  R"({"decision":"approve","x":)" + nest(40) + R"(,"remember":true})", url("/v1/approvals/" + id)});
  EXPECT_EQ(jq(ok.out, "[.decision, .remembered]"), "[\"approve\",true]\n") << ok.out;
  waiting.wait();
  // Approved while the switch is engaged, the request itself is locked.
  EXPECT_EQ(jq(run_answer(), ".error"), "\"locked\"\n") << run_answer();

  // The other security changes need presence too, deep bodies or not; the
  // account routes read their bodies first, so theirs carry what they need.
  ASSERT_EQ(j8({"kill", "off"}).status.code, 0);
  std::ofstream(dir_ / "bin" / "pkcheck", std::ios::trunc) << "#!/bin/sh\nexit 3\n";
  for (const auto& [route, needed] : std::vector<std::pair<std::string, std::string>>{
           {"/v1/accounts/a1/share", R"("device":"mac",)"},
           {"/v1/accounts/import", R"("account":{"tool":"claude","label":"x"},"from_device":"mac",)"},
           {"/v1/fs/workspaces", ""},
           {"/v1/fs/workspaces/w/keys", ""},
           {"/v1/fs/workspaces/w/gc", ""}}) {
    send({"POST", route, "{" + needed + "\"x\":" + nest(2000) + "}", 403});
  }
}

TEST_F(Daemon, AuditShowsRecords) {
  j8({"kill"});
  auto a = j8({"audit", "--json", "--limit", "5"});
  ASSERT_EQ(a.status.code, 0) << a.err;
  EXPECT_NE(jq(a.out, "length"), "0\n");
  auto table = j8({"audit"});
  EXPECT_EQ(table.status.code, 0);
  EXPECT_NE(table.out.find("/v1/info"), std::string::npos) << table.out;
  auto bad = j8({"audit", "--since", "yesterday"});
  EXPECT_EQ(bad.status.code, 1);
}

TEST_F(Daemon, DevicesAndTrustWithFakeTailscale) {
  auto d = j8({"devices", "--json"});
  ASSERT_EQ(d.status.code, 0) << d.err;
  EXPECT_EQ(jq(d.out, "[.[] | .name, .connection]"), "[\"pc\",\"local\",\"mac\",\"offline\"]\n");
  auto table = j8({"devices"});
  EXPECT_NE(table.out.find("pc (self)  127.0.0.1"), std::string::npos) << table.out;
  auto offline = j8({"trust", "show", "mac"});
  EXPECT_EQ(offline.status.code, 1);
  EXPECT_NE(offline.err.find("device mac is offline on the tailnet"), std::string::npos) << offline.err;
  // pc is this machine: the question goes to the local daemon, where this
  // machine itself never counts as a joined computer.
  auto t = j8({"trust", "show", "pc", "--json"});
  EXPECT_EQ(t.status.code, 0) << t.err;
  EXPECT_EQ(t.out, "{\"joined\":false,\"trust\":null}\n");
}

// An outside edit of policy.json while the daemon runs is refused within the
// watch's period: the file is moved aside, the policy in force stays, and
// the refusal is audited.
TEST_F(Daemon, OutsideEditOfPolicyIsRefused) {
  ASSERT_EQ(j8({"policy", "set", "run", "deny"}).status.code, 0);
  fs::path policy = dir_ / "cfg" / "J8" / "policy.json";
  std::ofstream(policy, std::ios::trunc) << R"({"default":{"run":"allow","admin":"allow"}})";
  std::string records;
  for (int i = 0; i < 60 && records.find("deny:policy-tampered") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(dir_ / "cfg" / "J8" / "audit.log");
    records.assign(std::istreambuf_iterator<char>(in), {});
  }
  EXPECT_NE(records.find("deny:policy-tampered"), std::string::npos) << records;
  // The record of no request has no duration: null, not 0.
  EXPECT_EQ(jq(records, R"(select(.decision == "deny:policy-tampered") | [.status, .duration_ms])"), "[0,null]\n")
      << records;
  EXPECT_TRUE(fs::exists(dir_ / "cfg" / "J8" / "policy.json.tampered"));
  EXPECT_EQ(jq(curl({"-s", url("/v1/policy")}).out, ".default.run"), "\"deny\"\n");
  // The doctor names the refusal, the file and where it went.
  std::string check =
      jq(curl({"-s", url("/v1/doctor")}).out, R"(.checks[] | select(.id == "state_integrity") | [.status, .detail])");
  EXPECT_EQ(check.substr(0, 8), "[\"fail\",") << check;
  EXPECT_NE(check.find("\"1 outside change(s) refused since start; last: the policy file at " + policy.string() + " ("),
            std::string::npos)
      << check;
  EXPECT_NE(check.find("; the previous settings stayed in force and the file was moved to " + policy.string() +
                       ".tampered\""),
            std::string::npos)
      << check;
}

TEST_F(Daemon, CursorColorFile) {
  EXPECT_EQ(j8({"cursor-color", "3b82f6"}).out,
            "Agent cursor color is now #3B82F6. It shows from the next computer-use action.\n");
  EXPECT_EQ(j8({"cursor-color"}).out, "Agent cursor color: #3B82F6 (your color).\n");
  auto bad = j8({"cursor-color", "blue"});
  EXPECT_EQ(bad.status.code, 1);
  EXPECT_EQ(bad.err, "Error: blue is not a color: use #RRGGBB, for example #3B82F6, or `default`\n");
  std::ifstream in(dir_ / "cfg" / "J8" / "config.json");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(jq(text, ".cursor_color"), "\"3B82F6\"\n");
}

}  // namespace

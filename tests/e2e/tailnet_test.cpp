// The real `j8 daemon` in tailnet mode, inside a network namespace made for
// the test: the tailnet address sits on one end of a veth pair, other
// "tailnet" addresses on the other end, and a fake `tailscale` first on PATH
// answers `ip -4`, `whois --json` and `status --json` from canned JSON.
// Needs root and iproute2; skipped otherwise. The namespace is removed at
// the end of each test, also when it fails.
#include <gtest/gtest.h>
#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"
#include "tests/e2e/support/tailnet_fixture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/process/process.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using j8::e2e::kFakeTailscale;
using j8::e2e::kTailnetIp;
using j8::e2e::Namespace;
using j8::e2e::run;
constexpr std::string_view kPort = j8::e2e::kTailnetPort;

struct TailnetAnswer {
  int status = 0;  // 0: no HTTP answer
  boost::json::object body;
};

using j8::e2e::audit_records;
using j8::e2e::str;

// Reads `fd` until `done` says the text so far is enough, the output ends,
// or a minute passes; what it read.
std::string read_until(int fd, const std::function<bool(const std::string&)>& done,
                       std::chrono::seconds limit = 60s) {
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(out) && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// The output of a child up to its end, and how it ended (a minute at most
// beyond `limit`, then it is killed).
struct Finished {
  std::string out;
  std::optional<int> code;
};
Finished finish(j8::process::Child& child, std::string out_so_far, std::chrono::seconds limit = 60s) {
  Finished f;
  f.out = std::move(out_so_far) + read_until(child.stdout_fd(), [](const std::string&) { return false; }, limit);
  if (!child.try_wait()) {
    for (int i = 0; i < 100 && !child.try_wait(); ++i) std::this_thread::sleep_for(100ms);
  }
  if (!child.try_wait()) child.kill_group(SIGKILL);
  f.code = child.wait().code;
  return f;
}

// The value after "<label>" on its line of `text`.
std::string field_after(const std::string& text, std::string_view label) {
  auto at = text.find(label);
  if (at == std::string::npos) return {};
  at += label.size();
  return text.substr(at, text.find('\n', at) - at);
}

// The approver key the laptop asks pc to register.
constexpr std::string_view kLaptopKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

std::string file_text(const stdfs::path& p) {
  std::ifstream in(p);
  return {std::istreambuf_iterator<char>(in), {}};
}

class TailnetTest : public j8::e2e::TailnetFixture {
 protected:
  TailnetTest() : TailnetFixture("tailnet") {}

  void TearDown() override {
    laptop_daemon_.reset();
    if (!far_.empty()) run({"ip", "netns", "del", far_});
    TailnetFixture::TearDown();
  }

  void start_daemon() { TailnetFixture::start_daemon(home_ / "home"); }

  // GET /v1/info from `source` inside the namespace, to `host`.
  TailnetAnswer get_info(std::string_view source, std::string_view host = kTailnetIp) {
    auto r = ns_->exec({"curl", "-s", "-m", "20", "--interface", std::string(source), "-w", "\n%{http_code}",
                        "http://" + std::string(host) + ":" + std::string(kPort) + "/v1/info"});
    TailnetAnswer a;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(r.out.c_str() + nl + 1);
    if (a.status != 0) a.body = boost::json::parse(r.out.substr(0, nl)).as_object();
    return a;
  }

  // Any request from `source`; `body` is sent as JSON when not empty.
  TailnetAnswer request(std::string_view source, std::string method, std::string path, std::string body = {}) {
    std::vector<std::string> cmd = {"curl", "-s", "-m", "20", "--interface", std::string(source), "-w",
                                    "\n%{http_code}", "-X", std::move(method)};
    if (!body.empty()) cmd.insert(cmd.end(), {"-H", "Content-Type: application/json", "-d", std::move(body)});
    cmd.push_back("http://" + std::string(kTailnetIp) + ":" + std::string(kPort) + path);
    auto r = ns_->exec(cmd);
    TailnetAnswer a;
    auto nl = r.out.rfind('\n');
    if (nl == std::string::npos) return a;
    a.status = std::atoi(r.out.c_str() + nl + 1);
    if (a.status != 0) {
      boost::system::error_code ec;
      auto v = boost::json::parse(r.out.substr(0, nl), ec);
      if (!ec && v.is_object()) a.body = v.as_object();
    }
    return a;
  }


  // The real j8 client run inside the namespace, as this machine's user.
  j8::process::CaptureResult j8_in_ns(std::vector<std::string> args) {
    args.insert(args.begin(), J8_PROGRAM);
    std::vector<std::string> cmd{"env", "XDG_CONFIG_HOME=" + home_.string(), "J8_DAEMON_PORT=" + std::string(kPort),
                                 "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                 "PATH=" + (home_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return ns_->exec(cmd);
  }

  // A fake pkcheck first on PATH: its script body.
  void fake_pkcheck(std::string_view script) { j8::e2e::write_script(home_ / "bin", "pkcheck", script); }

  // The laptop (100.64.0.2) moved into a namespace of its own on the far end
  // of the veth pair, with its own fake tailscale in which pc is a peer.
  void move_laptop_away() {
    far_ = ns_->name() + "-far";
    run({"ip", "netns", "del", far_});
    ASSERT_TRUE(run({"ip", "netns", "add", far_}).status.success());
    ASSERT_TRUE(ns_->exec({"ip", "link", "set", "tn1", "netns", far_}).status.success());
    for (std::vector<std::string> cmd : {std::vector<std::string>{"ip", "link", "set", "lo", "up"},
                                         {"ip", "addr", "add", "100.64.0.2/32", "dev", "tn1"},
                                         {"ip", "link", "set", "tn1", "up"},
                                         {"ip", "route", "add", "100.64.0.1/32", "dev", "tn1"}}) {
      ASSERT_TRUE(run(on_laptop(cmd)).status.success()) << cmd[1] << " " << cmd[2];
    }
    ASSERT_TRUE(ns_->exec({"ip", "route", "add", "100.64.0.2/32", "dev", "tn0"}).status.success());
    laptop_ = home_ / "laptop";
    j8::e2e::write_script(laptop_ / "bin", "tailscale", R"sh(#!/bin/sh
node() {
  printf '{"Node":{"Name":"%s.tail.ts.net.","ComputedName":"%s","StableID":"%s"},' "$1" "$1" "$2"
  printf '"UserProfile":{"ID":%s,"LoginName":"%s"}}\n' "$3" "$4"
}
case "$1" in
ip) echo 100.64.0.2 ;;
whois)
  case "$3" in
  100.64.0.2) node laptop nLAPTOP 7 me@example.com ;;
  100.64.0.1) node pc nSELF 7 me@example.com ;;
  *) echo "no match for IP:port" >&2; exit 1 ;;
  esac ;;
status) cat <<'J'
{"BackendState":"Running",
 "Self":{"HostName":"laptop","DNSName":"laptop.tail.ts.net.","TailscaleIPs":["100.64.0.2"],"UserID":7,"Online":true},
 "Peer":{"p":{"HostName":"pc","DNSName":"pc.tail.ts.net.","TailscaleIPs":["100.64.0.1"],"UserID":7,"Online":true}},
 "User":{"7":{"ID":7,"LoginName":"me@example.com"}}}
J
;;
*) exit 1 ;;
esac
)sh");
  }

  // The laptop's own daemon, in tailnet mode on 100.64.0.2.
  void start_laptop_daemon() {
    laptop_daemon_ = std::make_unique<j8::e2e::Daemon>(laptop_ / "cfg", std::string(kPort));
    laptop_daemon_->argv = on_laptop(laptop_daemon_->argv);
    laptop_daemon_->env["PATH"] = (laptop_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    laptop_daemon_->env["HOME"] = laptop_.string();
    laptop_daemon_->start();
    ASSERT_TRUE(laptop_daemon_->wait_for("listening on http://100.64.0.2:" + std::string(kPort) + " (tailnet)"))
        << laptop_daemon_->log();
  }

  // pc, where nobody can answer the screen, and the laptop in its own
  // namespace, each with its daemon.
  void start_two_computers() {
    move_laptop_away();
    fake_pkcheck("echo 'No agent available' >&2; exit 1");
    start_daemon();
    start_laptop_daemon();
  }

  // The laptop's `j8 join request pc` with `args`, left waiting once it has
  // printed the join's code, id and key.
  struct Asking {
    j8::process::Child child;
    std::string started, id, code, fingerprint;
  };
  Asking ask_to_join(std::vector<std::string> args) {
    args.insert(args.begin(), {"join", "request", "pc", "--pubkey", std::string(kLaptopKey)});
    Asking a;
    a.child = spawn_j8_on_laptop(std::move(args));
    a.started = read_until(a.child.stdout_fd(), [](const std::string& s) {
      return s.find("Approver key: ") != std::string::npos && s.ends_with("\n");
    });
    a.id = field_after(a.started, "Id:   ");
    a.code = field_after(a.started, "Code: ");
    a.fingerprint = field_after(a.started, "Approver key: ");
    return a;
  }

  std::vector<std::string> on_laptop(std::vector<std::string> cmd) const {
    cmd.insert(cmd.begin(), {"ip", "netns", "exec", far_});
    return cmd;
  }
  // The laptop's j8 client, as the laptop's user.
  std::vector<std::string> j8_laptop_argv(std::vector<std::string> args) const {
    std::vector<std::string> cmd = {"env", "XDG_CONFIG_HOME=" + (laptop_ / "cfg").string(),
                                    "XDG_RUNTIME_DIR=" + (laptop_ / "cfg" / "run").string(),
                                    "HOME=" + laptop_.string(), "PATH=" + (laptop_ / "bin").string() + ":/usr/bin:/bin",
                                    "J8_DAEMON_PORT=" + std::string(kPort), J8_PROGRAM};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return on_laptop(cmd);
  }
  j8::process::CaptureResult j8_on_laptop(std::vector<std::string> args) { return run(j8_laptop_argv(args)); }
  // The same, left running, its output read with next_line().
  j8::process::Child spawn_j8_on_laptop(std::vector<std::string> args) {
    j8::process::SpawnOptions o;
    o.argv = j8_laptop_argv(std::move(args));
    o.out = j8::process::Stdio::Pipe;
    o.err = j8::process::Stdio::Pipe;
    return j8::process::spawn(o);
  }

  stdfs::path audit_path() const { return home_ / "J8" / "audit.log"; }

  stdfs::path laptop_;
  std::string far_;  // the laptop's namespace, once moved
  std::unique_ptr<j8::e2e::Daemon> laptop_daemon_;
};

TEST_F(TailnetTest, BindsTheTailnetAddressAndIdentifiesCallersByWhois) {
  start_daemon();
  EXPECT_NE(log().find("listening on http://100.64.0.1:7313 (tailnet) as node pc, owner me@example.com"),
            std::string::npos)
      << log();

  // Only the tailnet address is bound: loopback in the namespace has nothing.
  EXPECT_EQ(get_info("127.0.0.1", "127.0.0.1").status, 0);

  struct Case {
    std::string source;
    int status;
    std::string caller_node;
    std::string caller_user;
    std::string decision;
    std::string result_prefix;
  } cases[] = {
      {"100.64.0.2", 200, "laptop", "me@example.com", "allow", "info"},
      {"100.64.0.1", 200, "pc", "me@example.com", "allow", "info"},
      {"100.64.0.3", 403, "stranger", "eve@example.com", "deny:identity", "denied: "},
      {"100.64.0.4", 403, "", "", "deny:identity", "denied: could not identify caller: "},
  };
  for (const auto& c : cases) {
    TailnetAnswer a = get_info(c.source);
    ASSERT_EQ(a.status, c.status) << c.source << " " << boost::json::serialize(a.body) << "\n" << log();
    if (c.status == 200) {
      EXPECT_EQ(str(a.body, "mode"), "tailnet");
      EXPECT_EQ(str(a.body, "tailnet_ip"), kTailnetIp);
      EXPECT_EQ(str(a.body, "approval_target"), kTailnetIp);
      EXPECT_EQ(str(a.body, "owner"), "me@example.com");
      EXPECT_EQ(str(a.body, "caller"), c.caller_node);
      // The LAN list leaves out loopback and tailnet addresses and keeps
      // alias labels.
      std::string mac = ns_->exec({"cat", "/sys/class/net/tn1/address"}).out;
      for (auto& ch : mac) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      mac = mac.substr(0, 17);
      EXPECT_EQ(boost::json::serialize(a.body.at("lan")),
                R"([{"ip":"10.9.0.1","mac":")" + mac + R"(","iface":"tn1","prefix":24},)"
                R"({"ip":"10.9.1.1","mac":")" + mac + R"(","iface":"tn1:5","prefix":16}])");
    } else {
      EXPECT_EQ(str(a.body, "error"), "forbidden") << c.source;
    }
  }

  auto records = audit_records(audit_path());
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = records[i];
    const auto& c = cases[i];
    EXPECT_EQ(str(r, "caller_ip"), c.source) << i;
    EXPECT_EQ(str(r, "caller_node"), c.caller_node) << i;
    EXPECT_EQ(str(r, "caller_user"), c.caller_user) << i;
    EXPECT_EQ(str(r, "decision"), c.decision) << i;
    EXPECT_EQ(r.at("status").as_int64(), c.status) << i;
    EXPECT_TRUE(str(r, "result").starts_with(c.result_prefix)) << str(r, "result");
  }
}

// A connection that reaches the daemon from its own tailnet address but
// whose socket is not in the table under that address: the source 100.64.0.4
// is rewritten to 100.64.0.1, so the daemon sees a local peer whose owner it
// cannot tell. It must be refused, not taken for this user.
TEST_F(TailnetTest, LocalConnectionOfUnknownOwnerIsRefused) {
  if (!run({"nft", "--version"}).status.success()) GTEST_SKIP() << "no nft program (nftables)";
  // The callers share the namespace, so their packets leave through
  // postrouting; that is where the source is rewritten.
  std::string rules = "table ip j8test {\n"
                      "  chain out {\n"
                      "    type nat hook postrouting priority 100; policy accept;\n"
                      "    ip saddr 100.64.0.4 tcp dport " + std::string(kPort) + " snat to 100.64.0.1\n"
                      "  }\n"
                      "}\n";
  std::ofstream(home_ / "rules.nft") << rules;
  auto nft = ns_->exec({"nft", "-f", (home_ / "rules.nft").string()});
  if (!nft.status.success()) GTEST_SKIP() << "cannot load a NAT rule: " << nft.err;
  start_daemon();

  TailnetAnswer a = get_info("100.64.0.4");
  ASSERT_EQ(a.status, 403) << boost::json::serialize(a.body) << "\n" << log();
  EXPECT_EQ(str(a.body, "error"), "forbidden");
  EXPECT_TRUE(str(a.body, "message").starts_with("could not tell which account on this machine opened the connection ("))
      << str(a.body, "message");
  EXPECT_TRUE(str(a.body, "message").ends_with("; only the account that runs J8 may use it from this machine"));
  // A local connection whose owner is known (ours) still gets in.
  EXPECT_EQ(get_info(kTailnetIp).status, 200);

  auto records = audit_records(audit_path());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(str(records[0], "caller_ip"), kTailnetIp);
  EXPECT_EQ(str(records[0], "caller_node"), "pc");
  EXPECT_EQ(str(records[0], "decision"), "deny:local-account");
  EXPECT_EQ(records[0].at("status").as_int64(), 403);
  EXPECT_TRUE(str(records[0], "result").starts_with("denied: could not tell which account on this machine opened "
                                                    "the connection ("))
      << str(records[0], "result");
  EXPECT_EQ(str(records[1], "decision"), "allow");
  EXPECT_EQ(log().find("treating it as this user"), std::string::npos) << log();
}

// Tailscale is asked who is behind an address once for requests that come
// together (its answer is slow here), and never for this node's own address
// after the start: the record read then answers, and the account behind each
// such connection is still checked.
TEST_F(TailnetTest, WhoisIsAskedOncePerBurstAndNotForThisNode) {
  const std::string calls = (home_ / "tailscale-calls").string();
  std::string fake(kFakeTailscale);
  fake.insert(fake.find('\n') + 1, "echo \"$*\" >> '" + calls + "'\n"
                                    "[ \"$1 $3\" = \"whois 100.64.0.2\" ] && sleep 1\n");
  j8::e2e::write_script(home_ / "bin", "tailscale", fake);
  start_daemon();
  auto whois_calls = [&](std::string_view address) {
    std::ifstream in(calls);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line);)
      if (line == "whois --json " + std::string(address)) ++n;
    return n;
  };
  ASSERT_EQ(whois_calls(kTailnetIp), 1u) << file_text(calls);

  struct Case {
    std::string source;
    std::string node;
    std::size_t whois_after;
  } cases[] = {{std::string(kTailnetIp), "pc", 1}, {"100.64.0.2", "laptop", 1}};
  constexpr int kAtOnce = 6;
  for (const auto& c : cases) {
    std::vector<std::string> argv{"curl", "-s", "-m", "60", "--parallel", "--parallel-immediate", "--interface",
                                  c.source, "-w", "%{http_code}\n"};
    for (int i = 0; i < kAtOnce; ++i) {
      argv.insert(argv.end(), {"-o", "/dev/null"});
      argv.push_back("http://" + std::string(kTailnetIp) + ":" + std::string(kPort) + "/v1/info");
    }
    auto r = ns_->exec(argv);
    std::string all_allowed;
    for (int i = 0; i < kAtOnce; ++i) all_allowed += "200\n";
    EXPECT_EQ(r.out, all_allowed) << c.source << " " << r.err << "\n" << log();
    EXPECT_EQ(whois_calls(c.source), c.whois_after) << c.source << "\n" << file_text(calls);
  }
  auto records = audit_records(audit_path());
  ASSERT_EQ(records.size(), std::size(cases) * kAtOnce);
  for (const auto& r : records) {
    std::string ip = str(r, "caller_ip");
    auto c = std::find_if(std::begin(cases), std::end(cases), [&](const Case& c) { return c.source == ip; });
    ASSERT_NE(c, std::end(cases)) << ip;
    EXPECT_EQ(str(r, "caller_node"), c->node) << ip;
    EXPECT_EQ(str(r, "decision"), "allow") << ip;
  }
}

// A computer of the tailnet asks to join; nobody can confirm on screen, so
// the person here gives the join's code; the joined computer then reads its
// trust and lowers it.
TEST_F(TailnetTest, JoinConfirmedWithItsCodeThenTrustLowered) {
  fake_pkcheck("echo 'No agent available' >&2; exit 1");
  start_daemon();
  const std::string key = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
  TailnetAnswer created = request("100.64.0.2", "POST", "/v1/joins",
                           R"({"approver":{"pubkey":" )" + key + R"( ","label":"laptop key"},"trust":"full"})");
  ASSERT_EQ(created.status, 202) << boost::json::serialize(created.body) << "\n" << log();
  const std::string id = str(created.body, "id");
  const std::string code = str(created.body, "code");
  const std::string fp = str(created.body, "approver_fingerprint");
  EXPECT_EQ(created.body.at("expires_in_s").as_int64(), 120);
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(code.size(), 6u);

  // Another computer's join while this one is pending is refused.
  TailnetAnswer second = request(kTailnetIp, "POST", "/v1/joins",
                          R"({"approver":{"pubkey":")" + key + R"(","label":"x"},"trust":"ask"})");
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(str(second.body, "message"), "another join is waiting for approval; wait for it to finish");

  // The runner falls back to the code once the screen cannot be used.
  std::string message;
  for (int i = 0; i < 100 && message.find("waiting for the join code") == std::string::npos; ++i) {
    TailnetAnswer a = request("100.64.0.2", "GET", "/v1/joins/" + id);
    ASSERT_EQ(a.status, 200) << boost::json::serialize(a.body) << daemon_->drain();
    EXPECT_EQ(str(a.body, "state"), "pending");
    if (a.body.contains("message")) message = str(a.body, "message");
    if (message.empty()) ::usleep(100'000);
  }
  ASSERT_NE(message.find("waiting for the join code on pc"), std::string::npos) << message << "\n" << log();

  // Only this machine confirms, and a wrong code counts.
  TailnetAnswer remote = request("100.64.0.2", "POST", "/v1/joins/" + id + "/confirm",
                          R"({"code":")" + code + R"(","fingerprint":")" + fp + R"("})");
  EXPECT_EQ(remote.status, 403);
  const std::string wrong = code == "000000" ? "000001" : "000000";
  TailnetAnswer bad = request(kTailnetIp, "POST", "/v1/joins/" + id + "/confirm",
                       R"({"code":")" + wrong + R"(","fingerprint":")" + fp + R"("})");
  EXPECT_EQ(bad.status, 403);
  EXPECT_EQ(str(bad.body, "message"), "that is not this join's code (2 tries left)");
  TailnetAnswer other_key = request(kTailnetIp, "POST", "/v1/joins/" + id + "/confirm",
                             R"({"code":")" + code + R"(","fingerprint":"0000000000000000"})");
  EXPECT_EQ(str(other_key.body, "message"),
            "that is not the key this join is for (the fingerprint differs); nothing was changed");
  // The person here types the code with `j8 join confirm`.
  auto confirm = j8_in_ns({"join", "confirm", id, "--code", " " + code + " ", "--fingerprint", fp, "--json"});
  ASSERT_EQ(confirm.status.code, 0) << confirm.out << confirm.err << "\n" << daemon_->drain();
  EXPECT_EQ(confirm.out, R"({"state":"approved","id":")" + id + R"(","result":{"trust":"full","approver_fingerprint":")" +
                             fp + R"(","stream_preauthorised":false,"kept":[]}})" "\n");
  auto again = j8_in_ns({"join", "confirm", id, "--code", code, "--fingerprint", fp, "--json"});
  EXPECT_EQ(again.status.code, 1);
  EXPECT_EQ(again.out, R"({"state":"refused","status":409,"error":"conflict","message":"join )" + id +
                           R"( already ended: approved"})" "\n");

  // The joining computer sees the same; the record and the key are kept.
  TailnetAnswer seen = request("100.64.0.2", "GET", "/v1/joins/" + id);
  EXPECT_EQ(str(seen.body, "state"), "approved");
  EXPECT_TRUE(stdfs::exists(home_ / "J8" / "joined.json"));
  TailnetAnswer trust = request("100.64.0.2", "GET", "/v1/trust");
  ASSERT_EQ(trust.status, 200) << boost::json::serialize(trust.body);
  EXPECT_EQ(boost::json::serialize(trust.body), R"({"joined":true,"trust":"full","approver_fingerprint":")" + fp + R"("})");
  // The joined computer's requests now pass its access rule without asking.
  TailnetAnswer policy = request(kTailnetIp, "GET", "/v1/policy");
  EXPECT_EQ(boost::json::serialize(policy.body.at("callers").at("laptop").at("run")), R"("allow")");

  TailnetAnswer full = request("100.64.0.2", "PUT", "/v1/trust", R"({"mode":"full"})");
  EXPECT_EQ(full.status, 403);
  TailnetAnswer lowered = request("100.64.0.2", "PUT", "/v1/trust", R"({"mode":"ask"})");
  ASSERT_EQ(lowered.status, 200) << boost::json::serialize(lowered.body) << "\n" << daemon_->drain();
  EXPECT_EQ(boost::json::serialize(lowered.body.at("changed")), R"(["files_write","run","agents"])");
  EXPECT_EQ(str(request("100.64.0.2", "GET", "/v1/trust").body, "trust"), "ask");

  std::vector<std::string> decisions;
  for (const auto& r : audit_records(audit_path())) decisions.push_back(str(r, "decision"));
  auto has = [&](std::string_view d) { return std::find(decisions.begin(), decisions.end(), d) != decisions.end(); };
  EXPECT_TRUE(has("join:approved"));
  EXPECT_TRUE(has("deny:join-wrong-code"));
  EXPECT_TRUE(has("deny:join-fingerprint"));
  EXPECT_TRUE(has("intent"));
}

// The person cancels the on-screen confirmation: the join reads "denied" and
// nothing is granted.
TEST_F(TailnetTest, JoinDeniedOnScreenGrantsNothing) {
  fake_pkcheck("exit 2");
  start_daemon();
  TailnetAnswer created = request("100.64.0.2", "POST", "/v1/joins",
                           R"({"approver":{"pubkey":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","label":"k"},"trust":"ask"})");
  ASSERT_EQ(created.status, 202) << log();
  const std::string id = str(created.body, "id");
  std::string state = "pending";
  for (int i = 0; i < 100 && state == "pending"; ++i) {
    state = str(request("100.64.0.2", "GET", "/v1/joins/" + id).body, "state");
    if (state == "pending") ::usleep(100'000);
  }
  EXPECT_EQ(state, "denied");
  EXPECT_FALSE(stdfs::exists(home_ / "J8" / "joined.json"));
  EXPECT_EQ(boost::json::serialize(request("100.64.0.2", "GET", "/v1/trust").body), R"({"joined":false,"trust":null})");
  TailnetAnswer cancel = request("100.64.0.2", "DELETE", "/v1/joins/" + id);
  EXPECT_EQ(cancel.status, 409);
  EXPECT_EQ(str(cancel.body, "message"), "join " + id + " already ended: denied");
}

// The daemon dies in the middle of applying a join (right after the key is
// registered); the next start puts everything back and says so.
TEST_F(TailnetTest, JoinInterruptedByACrashIsRolledBackAtStart) {
  fake_pkcheck("exit 0");
  extra_env_["J8_TEST_JOIN_CRASH"] = "1";
  start_daemon();
  TailnetAnswer created = request("100.64.0.2", "POST", "/v1/joins",
                           R"({"approver":{"pubkey":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","label":"k"},"trust":"full"})");
  ASSERT_EQ(created.status, 202) << log();
  auto status = daemon_->wait_exit();
  ASSERT_TRUE(status) << log();
  EXPECT_EQ(status->code, 137) << log();
  EXPECT_TRUE(stdfs::exists(home_ / "J8" / "join-apply.json"));

  extra_env_.clear();
  start_daemon();
  EXPECT_NE(daemon_->drain().find("a join of laptop (key " + str(created.body, "approver_fingerprint") +
                               ") was interrupted before it finished; rolled back"),
            std::string::npos)
      << log();
  EXPECT_FALSE(stdfs::exists(home_ / "J8" / "join-apply.json"));
  std::ifstream approvers(home_ / "J8" / "approvers.json");
  std::string keys((std::istreambuf_iterator<char>(approvers)), {});
  EXPECT_EQ(keys.find("11qYAYKxCrfVS"), std::string::npos) << keys;
  EXPECT_EQ(boost::json::serialize(request("100.64.0.2", "GET", "/v1/trust").body), R"({"joined":false,"trust":null})");
  bool recorded = false;
  for (const auto& r : audit_records(audit_path())) {
    if (str(r, "result").starts_with("rolled back an interrupted join of laptop")) recorded = true;
  }
  EXPECT_TRUE(recorded);
}

// Protected paths are refused by the request guard for every device but
// this machine's own account, before any approval and whatever the policy
// says: one refusal with the "protected path" text and one audit record.
TEST_F(TailnetTest, ProtectedPathsAreRefusedBeforeApproval) {
  stdfs::create_directories(home_ / "home" / ".ssh");
  std::ofstream(home_ / "home" / ".ssh" / "id_ed25519") << "secret\n";
  std::ofstream(home_ / "home" / "notes.txt") << "plain\n";
  fake_pkcheck("exit 0");
  start_daemon();

  const std::string read_refusal =
      "protected path: this is SSH or GPG keys; other devices may not read it, whatever the policy says";
  struct Case {
    std::string method, path, body, message;
  } cases[] = {
      {"GET", "/v1/files/get?path=~/.ssh/id_ed25519", "", read_refusal},
      {"GET", "/v1/files/get?path=" + (home_ / "home" / ".ssh" / "id_ed25519").string(), "", read_refusal},
      {"GET", "/v1/files/stat?path=%7E/.ssh/id_ed25519", "", read_refusal},
      {"GET", "/v1/files/list?path=~/.ssh", "", read_refusal},
      {"POST", "/v1/files/bundle", R"({"root":"~/.ssh","files":["id_ed25519"]})", read_refusal},
      {"PUT", "/v1/files/put?path=" + (home_ / "J8" / "policy.json").string(), "", ""},
  };
  // Files are `ask` for other devices: without the guard's check the
  // requests would wait for a person until curl gives up.
  for (const auto& c : cases) {
    TailnetAnswer a = request("100.64.0.2", c.method, c.path, c.body);
    ASSERT_EQ(a.status, 403) << c.path << " " << boost::json::serialize(a.body) << "\n" << log();
    EXPECT_EQ(str(a.body, "error"), "forbidden") << c.path;
    if (!c.message.empty()) {
      EXPECT_EQ(str(a.body, "message"), c.message) << c.path;
    } else {
      EXPECT_TRUE(str(a.body, "message").starts_with("this would write J8's data directory"))
          << str(a.body, "message");
    }
  }
  auto records = audit_records(audit_path());
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    EXPECT_EQ(str(records[i], "caller_node"), "laptop") << i;
    EXPECT_EQ(str(records[i], "decision"), "deny:policy") << i;
    EXPECT_EQ(records[i].at("status").as_int64(), 403) << i;
  }

  // Allowed by the policy, a plain file is served; the protected one is
  // still refused.
  TailnetAnswer set = request(kTailnetIp, "PUT", "/v1/policy", R"({"default":{"files":"allow"}})");
  ASSERT_EQ(set.status, 200) << boost::json::serialize(set.body) << "\n" << log();
  TailnetAnswer plain = request("100.64.0.2", "GET", "/v1/files/get?path=~/notes.txt");
  EXPECT_EQ(plain.status, 200) << boost::json::serialize(plain.body);
  TailnetAnswer secret = request("100.64.0.2", "GET", "/v1/files/get?path=~/.ssh/id_ed25519");
  EXPECT_EQ(secret.status, 403);
  EXPECT_EQ(str(secret.body, "message"), read_refusal);
  // This machine's own account is not held to the protected paths.
  EXPECT_EQ(request(kTailnetIp, "GET", "/v1/files/get?path=~/.ssh/id_ed25519").status, 200);
}

// A signed decision from a device of the tailnet that is not a joined
// computer. The daemon shows it the approvals list redacted, so it cannot
// bind a signature to what is asked: the client says so, rather than send a
// signature the daemon must refuse as not matching any key.
TEST_F(TailnetTest, SignedDecisionFromADeviceShownTheRedactedList) {
  // The laptop gets a namespace of its own, on the far end of the veth pair.
  move_laptop_away();
  fake_pkcheck("exit 0");
  start_daemon();
  const stdfs::path& laptop = laptop_;

  // Seed 01..20 and its public key, registered on pc by its own account.
  std::ofstream(laptop / "approver.key") << "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=\n";
  TailnetAnswer added = request(kTailnetIp, "POST", "/v1/approvers",
                         R"({"pubkey":"ebVWLo/mVPlAeLES6KmLp5AfhTrmlb7X4OORC60ElmQ=","label":"laptop"})");
  ASSERT_EQ(added.status, 200) << boost::json::serialize(added.body) << "\n" << log();

  // The laptop asks to run a command, which waits for a decision.
  j8::process::SpawnOptions o;
  o.argv = on_laptop({"curl", "-s", "-m", "60", "-X", "POST", "-H", "Content-Type: application/json", "-d",
                      R"({"cmd":"true","args":[]})", "http://100.64.0.1:" + std::string(kPort) + "/v1/run"});
  o.out = j8::process::Stdio::Null;
  o.err = j8::process::Stdio::Null;
  j8::process::Child waiting = j8::process::spawn(o);
  std::string id;
  for (int i = 0; i < 100 && id.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    auto list = j8_on_laptop({"approvals", "--device", "pc", "--json"});
    boost::system::error_code ec;
    auto v = boost::json::parse(list.out, ec);
    if (!ec && v.is_array() && !v.as_array().empty()) {
      const auto& entry = v.as_array()[0].as_object();
      EXPECT_EQ(str(entry, "summary"), "(only this machine and its registered approvers can read what is being asked)");
      id = str(entry, "id");
    }
  }
  ASSERT_FALSE(id.empty()) << log();

  auto d = j8_on_laptop({"approvals", "--device", "pc", "approve", id, "--key", (laptop / "approver.key").string()});
  EXPECT_EQ(d.status.code, 1) << d.out << d.err;
  EXPECT_NE(d.err.find("pc does not show this device what approval \"" + id + "\" asks"), std::string::npos) << d.err;
  EXPECT_NE(d.err.find("decide it on pc itself"), std::string::npos) << d.err;
  EXPECT_EQ(d.err.find("does not match any registered approver key"), std::string::npos) << d.err;
  // Nothing was sent: the request still waits, until pc's own account denies it.
  TailnetAnswer denied = request(kTailnetIp, "POST", "/v1/approvals/" + id, R"({"decision":"deny"})");
  EXPECT_EQ(denied.status, 200) << boost::json::serialize(denied.body);
  waiting.wait();
}

// The laptop asks pc to trust it with its own `j8 join request`, and pc's
// person confirms: by typing the code (nobody can answer the screen) or on
// the screen. The laptop's client sees the outcome, `j8 trust` there shows
// its trust, and its requests pass under the rule the join wrote.
TEST_F(TailnetTest, JoinAskedByAnotherComputersClientIsConfirmedByCodeOrOnScreen) {
  stdfs::create_directories(home_ / "home");
  start_two_computers();

  struct Case {
    std::string how;
    std::string pkcheck;
    std::string trust;
    std::string trust_text;
    std::string upload_status;  // of an upload the laptop starts afterwards ("000": it waits)
  } cases[] = {
      {"code", "echo 'No agent available' >&2; exit 1", "full",
       "pc trusts this computer fully (changes, commands and screen control allowed).", "200"},
      {"screen", "exit 0", "ask", "pc asks each time for changes, commands and screen control from this computer.",
       "000"},
  };
  for (const auto& c : cases) {
    fake_pkcheck(c.pkcheck);
    auto [asking, started, id, code, fp] = ask_to_join({"--label", "laptop key", "--trust", c.trust});
    ASSERT_NE(started.find("Asked pc to trust this computer.\n\n    Code: "), std::string::npos)
        << c.how << ": " << started << read_until(asking.stderr_fd(), [](auto&) { return false; }, 1s);
    EXPECT_NE(started.find("The person at pc will see a prompt with this code and confirms with the computer's "
                           "sign-in.\nIt expires in 120 s."),
              std::string::npos)
        << started;
    ASSERT_EQ(code.size(), 6u) << started;
    if (c.how == "code") {
      auto confirm = j8_in_ns({"join", "confirm", id, "--code", code, "--fingerprint", fp});
      EXPECT_EQ(confirm.status.code, 0) << confirm.out << confirm.err << "\n" << daemon_->drain();
    }
    Finished done = finish(asking, started);
    EXPECT_EQ(done.code, 0) << c.how << ": " << done.out << "\n" << daemon_->drain();
    EXPECT_TRUE(done.out.ends_with("Approved. pc now trusts this computer (access: " + c.trust +
                                   ").\nApprover key: " + fp + "\n"))
        << c.how << ": " << done.out;

    auto trust = j8_on_laptop({"trust", "show", "pc"});
    EXPECT_EQ(trust.out, c.trust_text + "\nApprover key: " + fp + "\n") << c.how << ": " << trust.err;
    EXPECT_EQ(trust.status.code, 0);
    auto trust_json = j8_on_laptop({"trust", "show", "pc", "--json"});
    EXPECT_EQ(trust_json.out,
              R"({"joined":true,"trust":")" + c.trust + R"(","approver_fingerprint":")" + fp + R"("})" "\n");

    // The rule the join wrote: full lets the laptop start an upload without
    // asking, ask makes it wait for a decision (curl gives up first).
    const std::string upload = R"({"path":")" + (home_ / "home" / ("from-laptop-" + c.how)).string() +
                               R"(","size":3})";
    auto ran = run(on_laptop({"curl", "-s", "-m", "8", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST", "-H",
                              "Content-Type: application/json", "-d", upload,
                              "http://100.64.0.1:" + std::string(kPort) + "/v1/files/upload"}));
    EXPECT_EQ(ran.out, c.upload_status) << c.how;
  }
  std::vector<std::string> decisions;
  for (const auto& r : audit_records(audit_path())) {
    if (str(r, "endpoint") == "/v1/joins") decisions.push_back(str(r, "decision"));
  }
  EXPECT_EQ(std::count(decisions.begin(), decisions.end(), "join:approved"), 2);
}

// A join nobody confirms ends on both sides with the same state: cancelled
// by the laptop's `j8 join cancel`, by Ctrl-C on its waiting `j8 join
// request`, or timed out when no code comes within a minute.
TEST_F(TailnetTest, JoinCancelledOrTimedOutEndsOnBothSides) {
  start_two_computers();

  struct Case {
    std::string how;
    std::string state;
    int exit_code;
    std::string last_line;
  } cases[] = {
      {"cancel", "cancelled", 1, "Cancelled. Nothing was changed."},
      {"ctrl-c", "cancelled", 1, "Cancelled. Nothing was changed."},
      {"time-out", "timed_out", 2, "Nobody confirmed at pc in time. Nothing was changed."},
  };
  for (const auto& c : cases) {
    auto [asking, started, id, code, fp] = ask_to_join({"--label", "laptop key"});
    ASSERT_FALSE(id.empty()) << c.how << ": " << started;
    // pc has fallen back to the code before anything ends the join.
    ASSERT_TRUE(daemon_->wait_for("waiting for its code on pc")) << log();
    if (c.how == "cancel") {
      auto cancel = j8_on_laptop({"join", "cancel", "pc", id});
      EXPECT_EQ(cancel.status.code, 0) << cancel.err;
      EXPECT_EQ(cancel.out, "Cancelled join " + id + " on pc.\n");
      auto again = j8_on_laptop({"join", "cancel", "pc", id});
      EXPECT_EQ(again.status.code, 1);
      EXPECT_EQ(again.out, "That join on pc had already ended; nothing to cancel.\n");
    } else if (c.how == "ctrl-c") {
      ::kill(asking.pid(), SIGINT);
    }
    Finished done = finish(asking, started, 120s);
    EXPECT_EQ(done.code, c.exit_code) << c.how << ": " << done.out;
    EXPECT_TRUE(done.out.ends_with(c.last_line + "\n")) << c.how << ": " << done.out;
    // The person at pc types the code too late.
    auto late = j8_in_ns({"join", "confirm", id, "--code", code, "--fingerprint", fp, "--json"});
    EXPECT_EQ(late.out, R"({"state":"refused","status":409,"error":"conflict","message":"join )" + id +
                            " already ended: " + c.state + R"("})" "\n")
        << c.how;
    daemon_->clear_log();
  }
  EXPECT_FALSE(stdfs::exists(home_ / "J8" / "joined.json"));
  std::vector<std::string> decisions;
  for (const auto& r : audit_records(audit_path())) decisions.push_back(str(r, "decision"));
  EXPECT_NE(std::find(decisions.begin(), decisions.end(), "join:timed_out"), decisions.end());
}

// Ctrl-C typed the moment the prompt shows, before the wait for pc's answer
// has begun, still cancels the join: otherwise the program ends on the
// signal and the join stays open for the code the person has just seen.
// Here the prompt's write is held in a full pipe while Ctrl-C comes.
TEST_F(TailnetTest, CtrlCAsThePromptShowsCancelsTheJoin) {
  start_two_computers();
  auto asking =
      spawn_j8_on_laptop({"join", "request", "pc", "--pubkey", std::string(kLaptopKey), "--label", "laptop key"});
  const int out = asking.stdout_fd();
  ASSERT_GE(::fcntl(out, F_SETPIPE_SZ, 4096), 0);
  const int filling = ::open(("/proc/self/fd/" + std::to_string(out)).c_str(), O_WRONLY | O_NONBLOCK);
  ASSERT_GE(filling, 0);
  const std::string filler(256, '.');
  while (::write(filling, filler.data(), filler.size()) > 0) {
  }
  ::close(filling);
  ASSERT_TRUE(daemon_->wait_for("waiting for its code on pc")) << log();
  // A thread waits in a write to standard output: the prompt, past the request.
  const auto writing = [&] {
    std::error_code ec;
    for (const auto& t : stdfs::directory_iterator("/proc/" + std::to_string(asking.pid()) + "/task", ec))
      if (file_text(t.path() / "syscall").starts_with(std::to_string(SYS_write) + " 0x1 ")) return true;
    return false;
  };
  for (int i = 0; i < 300 && !writing(); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(writing());
  ::kill(asking.pid(), SIGINT);
  Finished done = finish(asking, "");
  const std::string shown = done.out.substr(std::min(done.out.find_first_not_of('.'), done.out.size()));
  EXPECT_EQ(done.code, 1) << shown;
  EXPECT_TRUE(shown.starts_with("Asked pc to trust this computer.")) << shown;
  EXPECT_TRUE(shown.ends_with("\nCancelled. Nothing was changed.\n")) << shown;
  const std::string id = field_after(shown, "Id:   ");
  auto late = j8_in_ns({"join", "confirm", id, "--code", field_after(shown, "Code: "), "--fingerprint",
                        field_after(shown, "Approver key: "), "--json"});
  EXPECT_EQ(late.out, R"({"state":"refused","status":409,"error":"conflict","message":"join )" + id +
                          R"( already ended: cancelled"})" "\n");
  EXPECT_FALSE(stdfs::exists(home_ / "J8" / "joined.json"));
}

// A key or label that the asking computer's client lets through but pc's
// checks refuse: the person asking reads pc's reason, and no join starts.
TEST_F(TailnetTest, JoinRefusedByTheKeyOrLabelCheckTellsTheAskingPersonWhy) {
  start_two_computers();
  struct Case {
    std::string key;
    std::string label;
    std::string reason;
  } cases[] = {
      // 32 zero bytes: the right length, but a point of small order.
      {std::string(43, 'A') + "=", "laptop key", "not a valid ed25519 public key"},
      {std::string(kLaptopKey), "laptop\akey", "label must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto r = j8_on_laptop({"join", "request", "pc", "--pubkey", c.key, "--label", c.label, "--no-wait"});
    EXPECT_EQ(r.status.code, 1) << c.reason << ": " << r.out << r.err;
    EXPECT_EQ(r.out, "") << c.reason;
    EXPECT_NE(r.err.find("refused (bad_request): " + c.reason + " (HTTP 400)"), std::string::npos)
        << r.err << "\n" << daemon_->drain();
  }
  // pc's own record of each refusal carries the same reason.
  std::vector<std::string> results, expected;
  for (const auto& c : cases) expected.push_back("bad_request: " + c.reason);
  for (const auto& rec : audit_records(audit_path())) {
    if (str(rec, "endpoint") == "/v1/joins") results.push_back(str(rec, "result"));
  }
  EXPECT_EQ(results, expected);
}

// A fault at each step of an apply: a step that fails is undone with every
// step before it at once; a crash right after a step is undone at the next
// start. Either way no trace of the join is left.
TEST_F(TailnetTest, JoinFaultAtEachApplyStepLeavesNoTrace) {
  fake_pkcheck("exit 0");
  const std::string key(kLaptopKey);
  struct Case {
    std::string variable;
    std::string step;
    std::string result;  // of the join's audit record
  } cases[] = {
      {"J8_TEST_JOIN_FAIL", "key", "rolled back: registering the key: injected fault"},
      {"J8_TEST_JOIN_FAIL", "binding", "rolled back: the name changed hands while the prompt was open (now bound to "},
      {"J8_TEST_JOIN_FAIL", "rule", "rolled back: writing the access rule: injected fault"},
      {"J8_TEST_JOIN_FAIL", "record", "rolled back: saving the record of who joined: injected fault"},
      {"J8_TEST_JOIN_CRASH", "binding", "rolled back an interrupted join of laptop (key "},
      {"J8_TEST_JOIN_CRASH", "rule", "rolled back an interrupted join of laptop (key "},
      {"J8_TEST_JOIN_CRASH", "record", "rolled back an interrupted join of laptop (key "},
  };
  for (const auto& c : cases) {
    const std::string what = c.variable + "=" + c.step;
    stdfs::remove_all(home_ / "J8");
    extra_env_ = {{c.variable, c.step}};
    start_daemon();
    TailnetAnswer created = request("100.64.0.2", "POST", "/v1/joins",
                             R"({"approver":{"pubkey":")" + key + R"(","label":"k"},"trust":"full"})");
    ASSERT_EQ(created.status, 202) << what << "\n" << log();
    const std::string id = str(created.body, "id");
    if (c.variable == "J8_TEST_JOIN_FAIL") {
      std::string state = "pending";
      TailnetAnswer seen;
      for (int i = 0; i < 200 && (state == "pending" || state == "approved"); ++i) {
        seen = request("100.64.0.2", "GET", "/v1/joins/" + id);
        state = str(seen.body, "state");
        if (state == "pending") std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ(state, "failed") << what << "\n" << daemon_->drain();
      EXPECT_EQ(str(seen.body, "message"), "could not finish joining pc; nothing was changed") << what;
    } else {
      auto status = daemon_->wait_exit();
      ASSERT_TRUE(status) << what << "\n" << log();
      EXPECT_EQ(status->code, 137) << what << "\n" << log();
      EXPECT_TRUE(stdfs::exists(home_ / "J8" / "join-apply.json")) << what;
      extra_env_.clear();
      start_daemon();
      EXPECT_NE(daemon_->drain().find("was interrupted before it finished; rolled back"), std::string::npos)
          << what << "\n" << log();
    }
    bool audited = false;
    for (const auto& r : audit_records(audit_path())) {
      if (str(r, "decision") == "join:failed" && str(r, "result").starts_with(c.result)) audited = true;
    }
    EXPECT_TRUE(audited) << what;

    // No trace: key, binding, access rule, record, journal.
    EXPECT_EQ(file_text(home_ / "J8" / "approvers.json").find(key.substr(0, 16)), std::string::npos) << what;
    EXPECT_EQ(file_text(home_ / "J8" / "caller-ids.json").find("laptop"), std::string::npos) << what;
    EXPECT_EQ(file_text(home_ / "J8" / "joined.json").find("laptop"), std::string::npos) << what;
    EXPECT_FALSE(stdfs::exists(home_ / "J8" / "join-apply.json")) << what;
    TailnetAnswer policy = request(kTailnetIp, "GET", "/v1/policy");
    EXPECT_FALSE(policy.body.contains("callers") && policy.body.at("callers").as_object().contains("laptop"))
        << what << ": " << boost::json::serialize(policy.body);
    EXPECT_EQ(boost::json::serialize(request("100.64.0.2", "GET", "/v1/trust").body), R"({"joined":false,"trust":null})")
        << what;
    daemon_.reset();
  }
}

// joined.json changed outside the daemon is refused at the next start and
// reported as policy.json is: moved aside, logged, one audit record each;
// the computer that had joined reads as not joined.
TEST_F(TailnetTest, JoinedFileEditedOutsideIsRefusedAndReportedLikeThePolicy) {
  fake_pkcheck("exit 0");
  start_daemon();
  TailnetAnswer created = request("100.64.0.2", "POST", "/v1/joins",
                           R"({"approver":{"pubkey":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","label":"k"},"trust":"full"})");
  ASSERT_EQ(created.status, 202) << log();
  std::string state = "pending";
  for (int i = 0; i < 200 && state == "pending"; ++i) {
    state = str(request("100.64.0.2", "GET", "/v1/joins/" + str(created.body, "id")).body, "state");
    if (state == "pending") std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(state, "approved") << daemon_->drain();
  EXPECT_EQ(str(request("100.64.0.2", "GET", "/v1/trust").body, "trust"), "full");
  daemon_->stop(SIGTERM);

  struct Case {
    std::string file;
    std::string kind;
  } cases[] = {{"joined.json", "joined"}, {"policy.json", "policy"}};
  // Each is edited the way a person with an editor would: one value changed.
  {
    std::string joined = file_text(home_ / "J8" / "joined.json");
    auto at = joined.find(R"("trust": "full")");
    ASSERT_NE(at, std::string::npos) << joined;
    joined.replace(at, 15, R"("trust": "ask")");
    std::ofstream(home_ / "J8" / "joined.json", std::ios::trunc) << joined;
    std::string policy = file_text(home_ / "J8" / "policy.json");
    at = policy.find(R"("run": "allow")");
    ASSERT_NE(at, std::string::npos) << policy;
    policy.replace(at, 14, R"("run": "deny")");
    std::ofstream(home_ / "J8" / "policy.json", std::ios::trunc) << policy;
  }
  start_daemon();
  std::vector<boost::json::object> reported;
  for (int i = 0; i < 300 && reported.size() < std::size(cases); ++i) {
    reported.clear();
    for (const auto& r : audit_records(audit_path())) {
      if (str(r, "decision").ends_with("-tampered")) reported.push_back(r);
    }
    if (reported.size() < std::size(cases)) std::this_thread::sleep_for(100ms);
  }
  for (const auto& c : cases) {
    EXPECT_TRUE(stdfs::exists(home_ / "J8" / (c.file + ".tampered"))) << c.file;
    EXPECT_NE(daemon_->drain().find(c.kind + " file refused: its integrity tag does not match: it was changed "
                                              "outside J8 (moved to " +
                                    (home_ / "J8" / (c.file + ".tampered")).string() + ")"),
              std::string::npos)
        << c.file << "\n" << log();
    auto r = std::find_if(reported.begin(), reported.end(),
                          [&](const auto& r) { return str(r, "endpoint") == c.file; });
    ASSERT_NE(r, reported.end()) << c.file;
    EXPECT_EQ(str(*r, "decision"), "deny:" + c.kind + "-tampered");
    EXPECT_EQ(str(*r, "args"), "its integrity tag does not match: it was changed outside J8");
    EXPECT_EQ(str(*r, "caller_ip"), kTailnetIp);
  }
  EXPECT_EQ(boost::json::serialize(request("100.64.0.2", "GET", "/v1/trust").body), R"({"joined":false,"trust":null})");
}

}  // namespace

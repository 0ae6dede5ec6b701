// The real `j8 daemon` on 127.0.0.1 with a temporary data directory, talked
// to with curl and Python: answers, refusals, one audit record per request,
// shutdown, restart after kill -9, and the port rules.
#include <gtest/gtest.h>
#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/daemon.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "j8/daemon/audit/verify.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

using j8::e2e::free_port;

// A connect-only daemon (no tailscale on PATH) whose local user is j8owner.
class Daemon : public j8::e2e::Daemon {
 public:
  Daemon(stdfs::path home, std::string port) : j8::e2e::Daemon(std::move(home), std::move(port)) {
    env["USER"] = "j8owner";
  }
};

using Answer = j8::e2e::CurlAnswer;

Answer curl(std::uint16_t port, std::vector<std::string> extra, std::string path = "/v1/info") {
  std::vector<std::string> argv{"curl", "-s", "-m", "20", "-w", "\n%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  j8::process::CaptureOptions o;
  o.timeout = 30s;
  auto r = j8::process::run_capture(argv, o);
  return j8::e2e::curl_answer(r.out);
}

using j8::e2e::audit_records;
using j8::e2e::str;

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { port_ = free_port(); }

  std::unique_ptr<Daemon> start(std::string port_value = {}) {
    auto d = std::make_unique<Daemon>(home_, port_value.empty() ? std::to_string(port_) : port_value);
    d->start();
    EXPECT_TRUE(d->wait_for("listening on http://")) << d->log();
    EXPECT_TRUE(d->wait_for("computer use: helper")) << d->log();
    return d;
  }

  j8::fs::test::TempDir temp_;
  const stdfs::path home_ = temp_.path();
  std::uint16_t port_ = 0;
};

// Tests run side by side, each drawing ports for its daemons: a port one
// test holds unbound on purpose (a daemon that never answers) must not be
// drawn by another. Two processes draw 400 each while the first lives.
TEST(FreePort, TwoLiveTestProcessesNeverDrawTheSamePort) {
  constexpr int kEach = 400;
  int a[2], b[2], hold[2];
  ASSERT_EQ(::pipe(a), 0);
  ASSERT_EQ(::pipe(b), 0);
  ASSERT_EQ(::pipe(hold), 0);
  // The first child lives until the test closes its end of `hold`.
  auto draw_in_child = [&hold](int out, bool holds) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    ::close(hold[1]);
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < kEach; ++i) ports.push_back(free_port());
    (void)!::write(out, ports.data(), ports.size() * sizeof ports[0]);
    char c;
    if (holds) (void)!::read(hold[0], &c, 1);
    ::_exit(0);
  };
  auto read_ports = [](int fd) {
    std::vector<std::uint16_t> ports(kEach);
    std::size_t got = 0;
    auto* p = reinterpret_cast<char*>(ports.data());
    for (ssize_t n; got < kEach * sizeof ports[0] && (n = ::read(fd, p + got, kEach * sizeof ports[0] - got)) > 0;)
      got += static_cast<std::size_t>(n);
    EXPECT_EQ(got, kEach * sizeof ports[0]);
    return ports;
  };
  const pid_t first = draw_in_child(a[1], true);
  auto theirs = read_ports(a[0]);
  const pid_t second = draw_in_child(b[1], false);
  auto ours = read_ports(b[0]);
  ::close(hold[1]);
  for (pid_t pid : {first, second}) ::waitpid(pid, nullptr, 0);
  for (int fd : {a[0], a[1], b[0], b[1], hold[0]}) ::close(fd);
  std::sort(theirs.begin(), theirs.end());
  std::sort(ours.begin(), ours.end());
  std::vector<std::uint16_t> both;
  std::set_intersection(theirs.begin(), theirs.end(), ours.begin(), ours.end(), std::back_inserter(both));
  EXPECT_TRUE(both.empty()) << both.size() << " ports drawn twice, the first " << both.front();
}

TEST_F(DaemonTest, AnswersOwnAccountAndRecordsEachRequestOnce) {
  auto d = start();
  EXPECT_NE(d->log().find("(connect_only)"), std::string::npos) << d->log();
  EXPECT_NE(d->log().find("http://127.0.0.1:" + std::to_string(port_)), std::string::npos);

  Answer info = curl(port_, {});
  ASSERT_EQ(info.status, 200) << info.body;
  auto o = boost::json::parse(info.body).as_object();
  EXPECT_EQ(str(o, "os"), "linux");
  EXPECT_EQ(str(o, "mode"), "connect_only");
  EXPECT_TRUE(o.at("tailnet_ip").is_null());
  EXPECT_TRUE(str(o, "approval_target").starts_with("connect:"));
  EXPECT_EQ(o.at("capabilities").as_array().size(), 39u);

  struct Case {
    std::vector<std::string> args;
    std::string path;
    int status;
    std::string decision;
    std::string result_prefix;
  } cases[] = {
      {{}, "/v1/info?x=1", 200, "allow", "info"},
      {{}, "/v1/nothing", 404, "n/a", "not_found: no such endpoint"},
      {{"-X", "DELETE"}, "/v1/info", 405, "n/a", "status 405"},
      {{"-H", "Origin: http://evil.example"}, "/v1/info", 403, "deny:browser", "denied: requests made by web pages"},
      {{"-H", "Sec-Fetch-Mode: cors"}, "/v1/info", 403, "deny:browser",
       "denied: requests made by web browsers are refused (sec-fetch-mode header present)"},
      {{"-H", "Host: evil.example"}, "/v1/info", 403, "deny:browser",
       "denied: the request is addressed to evil.example, not to this machine (DNS rebinding?)"},
      {{"-H", "Host: localhost:1"}, "/v1/info", 200, "allow", "info"},
  };
  for (const auto& c : cases) {
    Answer a = curl(port_, c.args, c.path);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
  }
  auto records = audit_records(d->audit_path());
  ASSERT_EQ(records.size(), 1 + std::size(cases));
  EXPECT_EQ(str(records[0], "decision"), "allow");
  EXPECT_EQ(str(records[0], "caller_ip"), "127.0.0.1");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& r = records[i + 1];
    EXPECT_EQ(str(r, "decision"), cases[i].decision) << i;
    EXPECT_TRUE(str(r, "result").starts_with(cases[i].result_prefix)) << str(r, "result");
    EXPECT_EQ(r.at("status").to_number<int>(), cases[i].status);
    if (cases[i].decision == "deny:browser") EXPECT_EQ(str(r, "caller_node"), "");
  }
  EXPECT_EQ(str(records[1], "args"), "x=1");
  EXPECT_EQ(str(records[2], "scope"), "-");
}

// The identity socket: private folder and socket, a proof for a process of
// this account (Python's socket module as the peer), silence for a wrong
// request byte, and our own client's command served as the local account.
TEST_F(DaemonTest, LocalIdentitySocketProvesOurClient) {
  auto d = start();
  stdfs::path dir = d->runtime_dir() / "j8";
  stdfs::path sock = dir / ("j8d-ident-" + std::to_string(::geteuid()) + "-" + std::to_string(port_) + ".sock");
  EXPECT_NE(d->log().find("identity pipe " + sock.string() + " ready (SEC2-23)"), std::string::npos) << d->log();
  struct stat st {};
  ASSERT_EQ(::lstat(dir.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  ASSERT_EQ(::lstat(sock.c_str(), &st), 0) << sock;
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 077, 0u);

  auto ask = [&](const char* byte) {
    std::string script = "import socket\n"
                         "s=socket.socket(socket.AF_UNIX)\n"
                         "s.settimeout(10)\n"
                         "s.connect('" + sock.string() + "')\n"
                         "s.sendall(b'" + byte + "')\n"
                         "print(s.recv(1).hex() or 'closed')\n";
    j8::process::CaptureOptions o;
    o.timeout = 30s;
    return j8::process::run_capture({"/usr/bin/python3", "-c", script}, o).out;
  };
  EXPECT_EQ(ask("\\x4a"), "01\n");
  EXPECT_EQ(ask("x"), "closed\n");

  j8::process::CaptureOptions o;
  o.timeout = 60s;
  o.env_changes = {{"XDG_CONFIG_HOME", home_.string()},
                   {"XDG_RUNTIME_DIR", d->runtime_dir().string()},
                   {"J8_DAEMON_PORT", std::to_string(port_)},
                   {"J8_LOG", std::nullopt}};
  auto r = j8::process::run_capture({J8_PROGRAM, "approvals", "--json"}, o);
  EXPECT_TRUE(r.status.success()) << r.out << r.err;
  EXPECT_EQ(r.out, "[]\n");
  auto records = audit_records(d->audit_path());
  ASSERT_FALSE(records.empty());
  const auto& rec = records.back();
  EXPECT_EQ(str(rec, "endpoint"), "/v1/approvals");
  EXPECT_EQ(str(rec, "caller_ip"), "127.0.0.1");
  EXPECT_EQ(str(rec, "caller_user"), "local:j8owner");
  EXPECT_FALSE(str(rec, "caller_node").empty());
  EXPECT_EQ(str(rec, "decision"), "allow");
  EXPECT_EQ(rec.at("status").to_number<int>(), 200);

  // At shutdown the socket goes away with its proofs.
  d->signal(SIGINT);
  auto exit = d->wait_exit();
  ASSERT_TRUE(exit) << d->log();
  EXPECT_EQ(exit->code, 0);
  EXPECT_EQ(d->log().find("no proof"), std::string::npos) << d->log();
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(sock)));
}

TEST_F(DaemonTest, OtherUnixAccountIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account";
  const char* user = "j8e2eother";
  j8::process::run_capture({"useradd", "--no-create-home", user});
  auto check = j8::process::run_capture({"id", "-u", user});
  if (!check.status.success()) GTEST_SKIP() << "cannot make a second account";
  auto d = start();
  auto r = j8::process::run_capture({"runuser", "-u", user, "--", "curl", "-s", "-w", "\n%{http_code}",
                                     "http://127.0.0.1:" + std::to_string(port_) + "/v1/info"});
  EXPECT_TRUE(r.out.ends_with("\n403")) << r.out;
  EXPECT_NE(r.out.find("only the account that runs J8 may use it from this machine"), std::string::npos) << r.out;
  auto records = audit_records(d->audit_path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(str(records[0], "decision"), "deny:local-account");
}

TEST_F(DaemonTest, ClientThatGoesAwayLeavesOneCancelledRecord) {
  auto d = start();
  // A body route: the client announces 1000 bytes, sends 10 and leaves.
  std::string script =
      "import socket,sys\n"
      "s=socket.create_connection(('127.0.0.1'," + std::to_string(port_) + "))\n"
      "s.sendall(b'PUT /v1/clipboard HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nContent-Type: application/json\\r\\n"
      "Content-Length: 1000\\r\\n\\r\\n{\"text\":\"a')\n"
      "import time; time.sleep(0.5); s.close()\n";
  auto r = j8::process::run_capture({"/usr/bin/python3", "-c", script});
  ASSERT_TRUE(r.status.success()) << r.err;
  std::vector<boost::json::object> records;
  for (int i = 0; i < 50 && records.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    records = audit_records(d->audit_path());
  }
  std::this_thread::sleep_for(300ms);
  records = audit_records(d->audit_path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].at("status").to_number<int>(), 499);
  EXPECT_EQ(str(records[0], "decision"), "cancelled");
  EXPECT_EQ(str(records[0], "result"), "the caller went away before the answer was sent");
  EXPECT_EQ(str(records[0], "scope"), "control");
}

// A request that waits for a person (run asks by default) and whose client
// leaves, by closing or by resetting the connection: the approval is
// withdrawn and the request leaves one "ask:cancelled" record.
TEST_F(DaemonTest, ClientThatLeavesWhileWaitingForApprovalIsWithdrawn) {
  struct Case {
    std::string how;
    std::string leave;
  };
  const Case cases[] = {
      {"close", "s.close()"},
      {"reset", "s.setsockopt(socket.SOL_SOCKET,socket.SO_LINGER,struct.pack('ii',1,0)); s.close()"},
  };
  auto d = start();
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].how);
    std::string body = R"({"cmd":"true","args":[]})";
    std::string script =
        "import socket,struct,time\n"
        "s=socket.create_connection(('127.0.0.1'," + std::to_string(port_) + "))\n"
        "s.sendall(b'POST /v1/run HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nContent-Type: application/json\\r\\n"
        "Content-Length: " + std::to_string(body.size()) + "\\r\\n\\r\\n" + body + "')\n"
        "time.sleep(1.5)\n" + cases[i].leave + "\n";
    j8::process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", "-c", script};
    auto client = j8::process::spawn(o);
    bool listed = false;
    for (int t = 0; t < 40 && !listed; ++t) {
      std::this_thread::sleep_for(50ms);
      listed = boost::json::parse(curl(port_, {}, "/v1/approvals").body).as_array().size() == 1;
    }
    EXPECT_TRUE(listed);
    EXPECT_TRUE(client.wait().success());
    bool withdrawn = false;
    for (int t = 0; t < 40 && !withdrawn; ++t) {
      std::this_thread::sleep_for(50ms);
      withdrawn = boost::json::parse(curl(port_, {}, "/v1/approvals").body).as_array().empty();
    }
    EXPECT_TRUE(withdrawn);
    std::this_thread::sleep_for(300ms);
    std::vector<boost::json::object> runs;
    for (auto& r : audit_records(d->audit_path())) {
      if (str(r, "endpoint") == "/v1/run") runs.push_back(r);
    }
    ASSERT_EQ(runs.size(), i + 1);
    EXPECT_EQ(runs.back().at("status").to_number<int>(), 499);
    EXPECT_EQ(str(runs.back(), "decision"), "ask:cancelled");
    EXPECT_EQ(str(runs.back(), "result"), "the caller gave up while waiting for approval; the request was withdrawn");
    EXPECT_EQ(str(runs.back(), "scope"), "run");
  }
}

TEST_F(DaemonTest, SigintShutsDownInOrder) {
  auto d = start();
  ASSERT_EQ(curl(port_, {}).status, 200);
  d->signal(SIGINT);
  auto st = d->wait_exit();
  ASSERT_TRUE(st) << d->log();
  EXPECT_EQ(st->code, 0) << d->log();
  EXPECT_TRUE(d->log().ends_with("INFO j8::daemon: shut down\n")) << d->log();
  EXPECT_EQ(curl(port_, {}).status, 0);  // nothing listens any more
}

// The security layer opens while the daemon still waits for Tailscale, not
// after it; a stop during the wait still ends the daemon cleanly.
TEST_F(DaemonTest, SecurityLayerOpensWhileTailscaleIsAwaited) {
  j8::e2e::write_script(home_ / "bin", "tailscale", "exit 1\n");
  Daemon d(home_, std::to_string(port_));
  d.env["PATH"] = (home_ / "bin").string() + ":/usr/bin:/bin";
  d.start();
  ASSERT_TRUE(d.wait_for("state integrity key:")) << d.log();
  // The second attempt comes 2 s after the first: the opens did not wait for it.
  EXPECT_EQ(d.log().find("waiting for Tailscale (attempt 2)"), std::string::npos) << d.log();
  EXPECT_TRUE(stdfs::exists(d.audit_path()));
  ASSERT_TRUE(d.wait_for("waiting for Tailscale (attempt 1)")) << d.log();
  EXPECT_EQ(d.log().find("listening on http://"), std::string::npos) << d.log();
  d.signal(SIGTERM);
  auto st = d.wait_exit(10s);
  ASSERT_TRUE(st) << d.log();
  EXPECT_EQ(st->code, 0) << d.log();
}

TEST_F(DaemonTest, ChainVerifiesAfterKill9AndRestart) {
  {
    auto d = start();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(curl(port_, {}).status, 200);
    d->signal(SIGKILL);
    d->wait_exit();
  }
  auto d = start();
  EXPECT_EQ(d->log().find("(new: existing state files are signed now)"), std::string::npos) << d->log();
  for (int i = 0; i < 2; ++i) ASSERT_EQ(curl(port_, {}).status, 200);
  auto report = j8::daemon::audit::verify_chain(d->audit_path());
  EXPECT_TRUE(report.problems.empty()) << report.problems.front();
  EXPECT_EQ(report.records, 5u);
}

TEST_F(DaemonTest, PortInUseFailsAtOnce) {
  auto first = start();
  Daemon second(home_ / "second", std::to_string(port_));
  stdfs::create_directories(home_ / "second");
  auto t0 = std::chrono::steady_clock::now();
  second.start();
  // A daemon that retried the bind would take its full 60 s retry window;
  // the bound stays below that but is loose, because a sanitizer start-up
  // on a loaded machine alone can take 20 s.
  auto st = second.wait_exit(std::chrono::seconds(90));
  ASSERT_TRUE(st) << second.log();
  EXPECT_NE(st->code, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 50s);
  EXPECT_NE(second.log().find("binding 127.0.0.1:" + std::to_string(port_) + " (is another j8 daemon running?)"),
            std::string::npos)
      << second.log();
}

TEST_F(DaemonTest, PortVariable) {
  // A decimal number, leading zeros and a leading "+" allowed.
  for (std::string v : {"+" + std::to_string(port_), "0" + std::to_string(port_), "+000" + std::to_string(port_)}) {
    auto d = start(v);
    EXPECT_NE(d->log().find("http://127.0.0.1:" + std::to_string(port_) + " "), std::string::npos) << v << "\n"
                                                                                                   << d->log();
  }
  // Values that are not a port fall back to 7313: listening there, or, when
  // something else holds 7313, the bind error names it.
  for (std::string v : {"0", "-1", "65536", "abc", ""}) {
    Daemon d(home_, v);
    d.start();
    bool up = d.wait_for("listening on http://", 30s);
    std::string log = d.log();
    if (up) {
      EXPECT_NE(log.find("http://127.0.0.1:7313 "), std::string::npos) << v << "\n" << log;
    } else {
      EXPECT_NE(log.find("binding 127.0.0.1:7313"), std::string::npos) << v << "\n" << log;
    }
  }
}

// The services' watches and tasks, the audit chain check among them, start
// once the first answer has gone out: none of them runs beside the first
// request (here the wait without a request is made long enough to see it).
TEST_F(DaemonTest, ServicesStartOnceTheFirstAnswerIsOut) {
  auto d = std::make_unique<Daemon>(home_, std::to_string(port_));
  d->env["J8_TEST_START_AFTER_MS"] = "600000";
  d->start();
  ASSERT_TRUE(d->wait_for("listening on http://")) << d->log();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(d->log().find("computer use: helper"), std::string::npos) << d->log();
  EXPECT_EQ(d->log().find("audit log chain"), std::string::npos) << d->log();
  ASSERT_EQ(curl(port_, {}).status, 200);
  EXPECT_TRUE(d->wait_for("computer use: helper")) << d->log();
  // The first request's record was written before its answer went out.
  EXPECT_TRUE(d->wait_for("audit log chain intact: 1 records")) << d->log();
}

// Every start checks the audit chain in the background and says so in its
// log: intact, damaged (edited, removed), or not checkable.
TEST_F(DaemonTest, AuditChainIsCheckedAtEveryStart) {
  const std::string target = " j8::daemon::audit: ";
  {
    auto d = start();
    EXPECT_TRUE(d->wait_for(" INFO" + target + "audit log chain intact: 0 records (head 0000000000000000)\n"))
        << d->log();
    for (int i = 0; i < 3; ++i) ASSERT_EQ(curl(port_, {}).status, 200);
    d->signal(SIGINT);
    d->wait_exit();
  }
  {
    auto d = start();
    std::string head = j8::daemon::audit::verify_chain(d->audit_path()).head.substr(0, 16);
    EXPECT_TRUE(d->wait_for(" INFO" + target + "audit log chain intact: 3 records (head " + head + ")\n")) << d->log();
    d->signal(SIGINT);
    d->wait_exit();
  }
  const stdfs::path log = home_ / "J8" / "audit.log";
  const std::string damaged = "ERROR" + target + "audit log " + log.string() + " was TAMPERED WITH or damaged: ";
  struct Case {
    std::string name;
    std::function<void()> tamper;
    std::string line;
  };
  auto lines = [&] {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  };
  auto rewrite = [&](const std::vector<std::string>& ls) {
    std::ofstream out(log, std::ios::trunc);
    for (const auto& l : ls) out << l << "\n";
  };
  const Case cases[] = {
      {"edited",
       [&] {
         auto ls = lines();
         ls[1].replace(ls[1].find("\"status\":200"), 12, "\"status\":201");
         rewrite(ls);
       },
       damaged + "audit.log line 2: the record does not match its hash (edited), or the record before it was "
                 "removed or edited\n"},
      {"removed",
       [&] {
         auto ls = lines();
         ls.erase(ls.begin() + 1);
         rewrite(ls);
       },
       damaged + "audit.log line 2: the record does not match its hash (edited), or the record before it was "
                 "removed or edited\n"},
      {"unreadable",
       [&] { stdfs::create_directory(home_ / "J8" / "audit.log.1"); },
       " WARN" + target + "could not check the audit log chain: reading " + log.string() + ".1: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.tamper();
    auto d = start();
    EXPECT_TRUE(d->wait_for(c.line)) << d->log();
    EXPECT_EQ(d->log().find("audit log chain intact"), std::string::npos) << d->log();
    // The check refuses nothing: the daemon serves on.
    EXPECT_EQ(curl(port_, {}).status, 200);
    d->signal(SIGINT);
    d->wait_exit();
  }
}

// A program of another Unix account holding the daemon's port gets nothing
// from our client: the loopback gate refuses it, and the command fails with
// the gate's words instead of reporting what that program answered.
TEST_F(DaemonTest, ClientSendsNothingToAnotherAccountsListener) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make another account";
  const char* user = "j8e2eother";
  j8::process::run_capture({"useradd", "--no-create-home", user});
  if (!j8::process::run_capture({"id", "-u", user}).status.success()) GTEST_SKIP() << "cannot make a second account";
  // It answers every connection as a daemon would, and counts what it got.
  std::string script =
      "import socket,sys,threading\n"
      "l=socket.socket(); l.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
      "l.bind(('127.0.0.1'," + std::to_string(port_) + ")); l.listen(8)\n"
      "got=[0]\n"
      "def serve():\n"
      " while True:\n"
      "  c,_=l.accept(); c.settimeout(5)\n"
      "  try:\n"
      "   d=c.recv(65536)\n"
      "   got[0]+=len(d)\n"
      "   if d: c.sendall(b'HTTP/1.1 200 OK\\r\\nContent-Type: application/json\\r\\nContent-Length: 16\\r\\n"
      "Connection: close\\r\\n\\r\\n{\"engaged\":true}')\n"
      "  except OSError: pass\n"
      "  c.close()\n"
      "threading.Thread(target=serve,daemon=True).start()\n"
      "print('up',flush=True)\n"
      "sys.stdin.read()\n"
      "print(got[0],flush=True)\n";
  j8::process::SpawnOptions so;
  so.argv = {"runuser", "-u", user, "--", "/usr/bin/python3", "-c", script};
  so.in = j8::process::Stdio::Pipe;
  so.out = j8::process::Stdio::Pipe;
  auto other = j8::process::spawn(so);
  auto read_line = [&] {
    std::string s;
    char ch;
    while (::read(other.stdout_fd(), &ch, 1) == 1 && ch != '\n') s += ch;
    return s;
  };
  ASSERT_EQ(read_line(), "up");

  j8::process::CaptureOptions o;
  o.timeout = 60s;
  o.env_changes = {{"XDG_CONFIG_HOME", home_.string()},
                   {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                   {"J8_DAEMON_PORT", std::to_string(port_)},
                   {"J8_CONNECT_ONLY", "1"},
                   {"PATH", "/usr/bin:/bin"},
                   {"J8_LOG", std::nullopt}};
  auto r = j8::process::run_capture({J8_PROGRAM, "kill", "on"}, o);
  EXPECT_NE(r.status.code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("kill switch ENGAGED"), std::string::npos) << r.out;
  const std::string refusal = "refusing 127.0.0.1:" + std::to_string(port_) +
                              ": the program listening there belongs to another account on this computer (";
  EXPECT_NE((r.out + r.err).find(refusal), std::string::npos) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("not to your j8d. Nothing was sent to it"), std::string::npos) << r.out << r.err;

  other.close_stdin();
  EXPECT_EQ(read_line(), "0") << "the other account's program was sent bytes";
  other.wait();
}

// The identity socket serves its sessions on the daemon's runtime: hundreds
// of clients one after the other leave no thread and no thread stack behind,
// and idle connections beyond the bound are closed at once.
TEST_F(DaemonTest, IdentitySessionsLeaveNothingBehind) {
  auto d = start();
  const stdfs::path sock = d->runtime_dir() / "j8" /
                           ("j8d-ident-" + std::to_string(::geteuid()) + "-" + std::to_string(port_) + ".sock");
  ASSERT_TRUE(d->wait_for("identity pipe " + sock.string() + " ready (SEC2-23)")) << d->log();
  const stdfs::path proc = "/proc/" + std::to_string(d->pid());
  auto threads = [&] {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : stdfs::directory_iterator(proc / "task")) ++n;
    return n;
  };
  auto maps = [&] {
    std::ifstream in(proc / "maps");
    std::size_t n = 0;
    for (std::string l; std::getline(in, l);) ++n;
    return n;
  };
  j8::process::CaptureOptions o;
  o.timeout = 120s;
  o.env_changes = {{"XDG_CONFIG_HOME", home_.string()},
                   {"XDG_RUNTIME_DIR", d->runtime_dir().string()},
                   {"J8_DAEMON_PORT", std::to_string(port_)},
                   {"J8_CONNECT_ONLY", "1"},
                   {"J8_LOG", std::nullopt}};
  // A first round settles the daemon's pools and caches.
  ASSERT_TRUE(j8::process::run_capture({J8_PROGRAM, "approvals", "--json"}, o).status.success());
  std::string sessions =
      "import socket\n"
      "for i in range(300):\n"
      " s=socket.socket(socket.AF_UNIX); s.settimeout(10); s.connect('" + sock.string() + "')\n"
      " s.sendall(b'J'); assert s.recv(1)==b'\\x01'; s.close()\n"
      "print('done')\n";
  ASSERT_EQ(j8::process::run_capture({"/usr/bin/python3", "-c", sessions}, o).out, "done\n");
  const std::size_t threads_before = threads(), maps_before = maps();
  ASSERT_EQ(j8::process::run_capture({"/usr/bin/python3", "-c", sessions}, o).out, "done\n");
  for (int i = 0; i < 20; ++i) {
    auto r = j8::process::run_capture({J8_PROGRAM, "approvals", "--json"}, o);
    ASSERT_TRUE(r.status.success()) << r.err;
  }
  // A finished session's thread would leave its stack mapped (two maps each).
  EXPECT_LE(threads(), threads_before + 4);
  EXPECT_LT(maps(), maps_before + 100) << "from " << maps_before;

  // 300 idle connections at once: those beyond 255 are closed without waiting
  // for their request byte; a proof still works afterwards.
  std::string crowd =
      "import socket,select,time\n"
      "ss=[]\n"
      "for i in range(300):\n"
      " s=socket.socket(socket.AF_UNIX); s.connect('" + sock.string() + "'); ss.append(s)\n"
      "closed=set(); end=time.time()+3\n"
      "while time.time()<end and len(closed)<45:\n"
      " r,_,_=select.select([s for s in ss if s not in closed],[],[],0.2)\n"
      " for s in r:\n"
      "  if s.recv(1)==b'': closed.add(s)\n"
      "print(len(closed))\n"
      "for s in ss: s.close()\n"
      "for i in range(50):\n"
      " time.sleep(0.2)\n"
      " p=socket.socket(socket.AF_UNIX); p.settimeout(10); p.connect('" + sock.string() + "')\n"
      " p.sendall(b'J'); a=p.recv(1)\n"
      " if a: break\n"
      "print(a.hex())\n";
  auto r = j8::process::run_capture({"/usr/bin/python3", "-c", crowd}, o);
  EXPECT_EQ(r.out, "45\n01\n") << r.err;
  EXPECT_TRUE(d->wait_for("identity pipe: 255 sessions open already; closing a new one")) << d->log();
}

// The account behind a local connection is asked of the kernel for each new
// connection and kept for the connection's later requests: bursts of new
// connections and a long run of requests on one connection add no threads.
TEST_F(DaemonTest, LocalConnectionsHoldNoThreads) {
  auto d = start();
  const stdfs::path tasks = "/proc/" + std::to_string(d->pid()) + "/task";
  auto threads = [&] {
    std::size_t n = 0;
    std::error_code ec;
    for (stdfs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  };
  // A first request settles the daemon's pools and caches.
  ASSERT_EQ(curl(port_, {}).status, 200);
  const std::size_t before = threads();
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{before};
  std::thread watch([&] {
    while (!done) {
      most = std::max(most.load(), threads());
      std::this_thread::sleep_for(2ms);
    }
  });
  // Ten bursts of 100 connections at once (the daemon takes 128 from one
  // address), one request each, then 2,000 requests on one connection.
  std::string script =
      "import socket, http.client\n"
      "port=" + std::to_string(port_) + "\n"
      "req=b'GET /v1/info HTTP/1.1\\r\\nHost: 127.0.0.1\\r\\nConnection: close\\r\\n\\r\\n'\n"
      "ok=0\n"
      "for burst in range(10):\n"
      " ss=[socket.create_connection(('127.0.0.1',port),timeout=30) for i in range(100)]\n"
      " for s in ss: s.sendall(req)\n"
      " for s in ss:\n"
      "  got=b''\n"
      "  while True:\n"
      "   b=s.recv(65536)\n"
      "   if not b: break\n"
      "   got+=b\n"
      "  ok+=got.startswith(b'HTTP/1.1 200 ')\n"
      "  s.close()\n"
      "c=http.client.HTTPConnection('127.0.0.1',port,timeout=30)\n"
      "for i in range(2000):\n"
      " c.request('GET','/v1/info'); r=c.getresponse(); r.read(); ok+=r.status==200\n"
      "print(ok)\n";
  j8::process::CaptureOptions o;
  o.timeout = 300s;
  auto r = j8::process::run_capture({"/usr/bin/python3", "-c", script}, o);
  done = true;
  watch.join();
  EXPECT_EQ(r.out, "3000\n") << r.err;
  // Asked on the blocking pool, the bursts took dozens of threads.
  EXPECT_LE(most.load(), before + 8) << "from " << before;
  // The last answers can reach the client before their records are written.
  std::size_t recorded = 0;
  for (int i = 0; i < 100 && recorded < 3001; ++i) {
    recorded = audit_records(d->audit_path()).size();
    if (recorded < 3001) std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(recorded, 3001u);
}

}  // namespace

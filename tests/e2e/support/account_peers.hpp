// The account road's peers for the end-to-end tests: the stand-in
// coordination service (--live) on 127.0.0.1 keeping one real account, one
// computer per data folder with its own daemon, and the fixture that signs
// the owner up, invites and joins. Presence is a fake `pkcheck`; --json
// output goes through jq.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace j8::e2e::acct {

namespace fs = std::filesystem;
using j8::process::CaptureResult;
using Env = std::map<std::string, std::optional<std::string>>;

inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline CaptureResult run(std::vector<std::string> argv, const Env& env = {}, std::string input = {}) {
  j8::process::CaptureOptions o;
  o.env_changes = env;
  o.timeout = std::chrono::seconds(90);
  o.stdin_data = std::move(input);
  return j8::process::run_capture(argv, o);
}

// jq's answer for `filter` over `text` with `flag` (-c compact JSON, -r raw
// text), without the line feed.
inline std::string jq_with(const std::string& flag, const std::string& text, const std::string& filter) {
  j8::process::CaptureOptions o;
  o.stdin_data = text;
  auto r = j8::process::run_capture({"jq", flag, filter}, o);
  EXPECT_TRUE(r.status.success()) << "not JSON: " << text;
  auto out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}
inline std::string jq_json(const std::string& text, const std::string& filter) { return jq_with("-c", text, filter); }
inline std::string jq_raw(const std::string& text, const std::string& filter) { return jq_with("-r", text, filter); }

// The stand-in coordination service with one live account.
class Service {
 public:
  Service() {
    j8::process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", std::string(J8_SOURCE_DIR) + "/remote/net/z8uze/tests/data/standin_service.py",
              "--live"};
    o.in = j8::process::Stdio::Pipe;
    o.out = j8::process::Stdio::Pipe;
    child_ = j8::process::spawn(o);
    std::string line;
    char c;
    while (::read(child_.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    url = "http://127.0.0.1:" + line;
  }
  ~Service() {
    child_.close_stdin();
    child_.kill_group(SIGTERM);
    child_.wait();
  }
  std::string control(const std::string& path, const std::string& body = "{}") {
    return run({"curl", "-s", "-X", "POST", "-H", "Content-Type: application/json", "-d", body, url + path}).out;
  }
  std::string url;

 private:
  j8::process::Child child_;
};

// One computer: a data folder with connect.json naming the service (and the
// `connect` members given, as `"name":value,...`), and a daemon on its own
// port once started.
class Computer {
 public:
  Computer(const fs::path& root, const std::string& name, const std::string& service, const std::string& connect = {})
      : home_(root / name / "cfg"), bin_(root / name / "bin"), port_(std::to_string(j8::e2e::free_port())) {
    fs::create_directories(home_ / "J8");
    fs::permissions(home_ / "J8", fs::perms::owner_all);
    // Unless told otherwise, the relay is a port of this machine nothing
    // listens on: no dial leaves the machine.
    std::string members = connect.find("\"relay\"") == std::string::npos
                              ? R"("relay":"ws://127.0.0.1:9")" + (connect.empty() ? "" : "," + connect)
                              : connect;
    std::ofstream(home_ / "J8" / "connect.json")
        << R"({"mode":"cloud","account_server":")" << service << R"(",)" << members << "}";
    j8::e2e::write_script(bin_, "hostname", "echo " + name + ".example.net");
    set_presence(true);
    env = {{"XDG_CONFIG_HOME", home_.string()},
           {"XDG_RUNTIME_DIR", (home_ / "run").string()},
           {"J8_DAEMON_PORT", port_},
           {"J8_ACCOUNT_KEYS", "file"},
           {"J8_LOG", std::nullopt},
           {"J8_CONNECT_ONLY", std::nullopt},
           {"J8_JOIN_CODE", std::nullopt},
           {"J8_OWNER_BOOTSTRAP", std::nullopt},
           // OpenSSL keeps per-thread state for the blocking pool's threads,
           // which are still running when the command ends; the leak check
           // at exit may count it.
           {"ASAN_OPTIONS", "detect_leaks=0"},
           {"PATH", bin_.string() + ":/usr/bin:/bin"}};
  }
  // polkit's check, as if the person confirmed (or refused) at the screen.
  void set_presence(bool yes) { j8::e2e::write_script(bin_, "pkcheck", yes ? "exit 0" : "exit 3"); }
  void start_daemon() {
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_, port_);
    daemon_->env = env;
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
  }
  CaptureResult j8(std::vector<std::string> args, std::string input = {}, const Env& extra = {}) {
    args.insert(args.begin(), J8_PROGRAM);
    Env e = env;
    for (const auto& [k, v] : extra) e[k] = v;
    return run(args, e, std::move(input));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }
  // The route's answer body followed by "\n<status>".
  std::string curl(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> a = {"curl", "-s", "-w", "\n%{http_code}", "-X", method};
    if (!body.empty()) a.insert(a.end(), {"-H", "Content-Type: application/json", "-d", body});
    a.push_back(url(path));
    return run(a).out;
  }
  fs::path data() const { return home_ / "J8"; }
  void write_connect(const std::string& text) { std::ofstream(data() / "connect.json", std::ios::trunc) << text; }
  // What the daemon wrote on standard error so far.
  std::string log() { return daemon_ ? daemon_->drain() : std::string(); }
  pid_t daemon_pid() const { return daemon_ ? daemon_->pid() : -1; }
  Env env;

 private:
  fs::path home_, bin_;
  std::string port_;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

inline std::string body_of(const std::string& answer) { return answer.substr(0, answer.rfind('\n')); }
inline std::string status_of(const std::string& answer) { return answer.substr(answer.rfind('\n') + 1); }

class Account : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("j8-e2e-account-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_);
  }
  void TearDown() override {
    computers_.clear();
    fs::remove_all(root_);
  }
  Computer& computer(const std::string& name, const std::string& connect = {}) {
    computers_.push_back(std::make_unique<Computer>(root_, name, service_.url, connect));
    return *computers_.back();
  }
  // The owner's computer, signed up through its daemon's routes.
  Computer& owner(const std::string& connect = {}) {
    auto& a = computer("owner", connect);
    a.start_daemon();
    auto started = a.j8({"account", "signup", "--no-open"});
    EXPECT_EQ(started.status.code, 0) << started.out << started.err;
    EXPECT_NE(started.out.find("This computer is approved.\n"), std::string::npos) << started.out;
    return a;
  }
  std::string invite(Computer& a, const std::string& name) {
    auto answer = a.curl("POST", "/v1/account/invite", R"({"name":")" + name + R"("})");
    EXPECT_EQ(status_of(answer), "200") << answer;
    return jq_raw(body_of(answer), ".join_code");
  }
  // A computer that joined with a code from `a` and waits; its check code.
  std::string join(Computer& b, const std::string& code, const std::string& name = "laptop") {
    auto joined = b.j8({"account", "join", "--name", name}, "", {{"J8_JOIN_CODE", code}});
    EXPECT_EQ(joined.status.code, 0) << joined.out << joined.err;
    auto st = b.j8({"account", "status", "--json"});
    EXPECT_EQ(jq_raw(st.out, ".device_status"), "pending") << st.out;
    auto check = jq_raw(st.out, ".join_check");
    EXPECT_NE(joined.out.find("Check code:    " + check + "   (type it on the computer that made the code)"),
              std::string::npos)
        << joined.out;
    return check;
  }
  std::string device_id(Computer& c) { return jq_raw(c.j8({"account", "status", "--json"}).out, ".device_id"); }
  // A computer in Z8 Idadar mode whose account service is the stand-in,
  // with its own shim and dial ports, its daemon running.
  Computer& direct_computer(const std::string& name) {
    auto& c = computer(name);
    c.write_connect(R"({"mode":"direct","mdns":false,"account_server":")" + service_.url + R"(","home_port":)" +
                    std::to_string(j8::e2e::free_port()) + R"(,"local_port":)" + std::to_string(j8::e2e::free_port()) +
                    "}");
    c.start_daemon();
    return c;
  }

  Service service_;
  fs::path root_;
  std::vector<std::unique_ptr<Computer>> computers_;
};

}  // namespace j8::e2e::acct

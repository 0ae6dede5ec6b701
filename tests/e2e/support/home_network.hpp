// Two computers on one home network: each a real daemon in its own network
// namespace with its own data folder, the namespaces joined by a veth pair
// (owner 192.168.77.1 on home0, member 192.168.77.2 on home1). Presence is a
// fake `pkcheck` that says yes; JSON goes through jq.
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

#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"
#include "tests/support/test_files.hpp"

namespace j8::e2e::home {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kOwnerIp = "192.168.77.1";
constexpr std::string_view kPort = "7300";
constexpr std::string_view kDial = "7314";
constexpr std::string_view kShim = "7315";

using j8::test_files::slurp;

// jq's raw answer for `filter` over `text`, without the line feed; nothing
// when jq refuses the text or the filter fails on it.
inline std::optional<std::string> try_jq(const std::string& text, const std::string& filter) {
  j8::process::CaptureOptions o;
  o.stdin_data = text;
  auto r = j8::process::run_capture({"jq", "-r", filter}, o);
  if (!r.status.success()) return std::nullopt;
  auto out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

inline std::string jq(const std::string& text, const std::string& filter) {
  auto out = try_jq(text, filter);
  EXPECT_TRUE(out) << "not JSON, or not what `" << filter << "` takes: " << text;
  return out.value_or("");
}

struct Answer {
  std::string status;  // "000" when nothing answered
  std::string body;
};

// One computer: a namespace, a data folder, a daemon on kPort inside.
class Computer {
 public:
  // With `interface`, connect.json puts the computer in Z8 Idadar mode on
  // that interface.
  Computer(const Namespace& ns, fs::path root, std::optional<std::string> interface = std::nullopt)
      : ns_(ns), home_(root / "cfg"), bin_(root / "bin") {
    fs::create_directories(home_ / "J8");
    fs::permissions(home_ / "J8", fs::perms::owner_all);
    if (interface) {
      {
        std::ofstream c(home_ / "J8" / "connect.json");
        c << R"({"mode":"direct","direct_interfaces":[")" << *interface << R"("]})";
      }
      fs::permissions(home_ / "J8" / "connect.json", fs::perms::owner_read | fs::perms::owner_write);
    }
    j8::e2e::write_script(bin_, "pkcheck", "exit 0");  // the person confirms at the screen
    env_ = {{"XDG_CONFIG_HOME", home_.string()},
            {"XDG_RUNTIME_DIR", (home_ / "run").string()},
            {"HOME", (root / "home").string()},
            {"J8_DAEMON_PORT", std::string(kPort)},
            {"J8_ACCOUNT_KEYS", "file"},
            {"J8_LOG", std::nullopt},
            {"J8_CONNECT_ONLY", std::nullopt},
            {"J8_JOIN_CODE", std::nullopt},
            {"J8_NO_NOTIFY", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"PATH", bin_.string() + ":/usr/sbin:/usr/bin:/sbin:/bin"}};
  }

  void start(const Env& extra = {}) {
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_, std::string(kPort));
    daemon_->argv = ns_.in_ns(daemon_->argv);
    for (const auto& [k, v] : env_) daemon_->env[k] = v;
    for (const auto& [k, v] : extra) daemon_->env[k] = v;
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("listening on http://")) << daemon_->log();
  }

  j8::process::CaptureResult j8(std::vector<std::string> args, std::string input = {}) {
    if (daemon_) daemon_->drain();  // a full standard-error pipe would stall the daemon
    args.insert(args.begin(), J8_PROGRAM);
    j8::process::CaptureOptions o;
    o.env_changes = env_;
    o.timeout = std::chrono::seconds(120);
    o.stdin_data = std::move(input);
    return j8::process::run_capture(ns_.in_ns(args), o);
  }

  // `argv` left running inside the namespace, with `extra` added to the
  // computer's environment and both outputs piped.
  j8::process::Child spawn(std::vector<std::string> argv, const Env& extra = {}) {
    j8::process::SpawnOptions o;
    o.argv = ns_.in_ns(std::move(argv));
    o.env_changes = env_;
    for (const auto& [k, v] : extra) o.env_changes[k] = v;
    o.out = j8::process::Stdio::Pipe;
    o.err = j8::process::Stdio::Pipe;
    return j8::process::spawn(o);
  }

  // curl inside the namespace to 127.0.0.1:<port><path>.
  Answer curl(std::string_view port, const std::string& method, const std::string& path, const std::string& body = {}) {
    std::vector<std::string> a = {"curl", "-s", "-m", "60", "-w", "\n%{http_code}", "-X", method};
    if (!body.empty()) a.insert(a.end(), {"-H", "Content-Type: application/json", "-d", body});
    a.push_back("http://127.0.0.1:" + std::string(port) + path);
    auto out = ns_.exec(a).out;
    auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {"000", out};
    return {out.substr(nl + 1), out.substr(0, nl)};
  }
  Answer api(const std::string& method, const std::string& path, const std::string& body = {}) {
    return curl(kPort, method, path, body);
  }
  // The account shim, as this computer's account client reaches it.
  Answer shim(const std::string& method, const std::string& path) { return curl(kShim, method, path); }
  Answer dial(const std::string& device, const std::string& path) {
    return curl(kDial, "GET", "/v1/connect/dial/" + device + path);
  }
  // Dials until the answer's status is `want`, for three minutes at the most.
  Answer dial_until(const std::string& device, const std::string& path, const std::string& want) {
    Answer a;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(180);
    for (int i = 0; i < 60 && std::chrono::steady_clock::now() < end; ++i) {
      a = dial(device, path);
      if (a.status == want) break;
      std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    return a;
  }
  std::string connect_json() { return j8({"connect", "--json"}).out; }
  // Waits (a minute at the most) until `filter` over `j8 connect --json` gives `want`.
  // A state the filter does not fit yet (a part not there while the daemon
  // starts) is waited past, as a value not yet wanted is.
  bool wait_connect(const std::string& filter, const std::string& want) {
    for (int i = 0; i < 60; ++i) {
      auto s = connect_json();
      if (!s.empty() && try_jq(s, filter) == want) return true;
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    return false;
  }

  // SIGTERM to the daemon, and how it ended (nothing when it did not
  // within a minute).
  std::optional<j8::process::ExitStatus> terminate() {
    if (!daemon_) return std::nullopt;
    daemon_->signal(SIGTERM);
    return daemon_->wait_exit();
  }

  fs::path data() const { return home_ / "J8"; }
  pid_t pid() const { return daemon_ ? daemon_->pid() : -1; }
  std::string log() { return daemon_ ? daemon_->drain() : std::string(); }
  // Waits (a minute at the most) until the daemon's log holds `text`.
  bool wait_log(std::string_view text) { return daemon_ && daemon_->wait_for(text); }

 private:
  const Namespace& ns_;
  fs::path home_, bin_;
  Env env_;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

// The owner's and the member's computers on their home network.
class HomeNetworkTest : public ::testing::Test {
 protected:
  // `tag` names the namespaces and the folder; with `direct_mode` each
  // computer's connect.json names its home-network interface.
  HomeNetworkTest(std::string tag, bool direct_mode) : tag_(std::move(tag)), direct_mode_(direct_mode) {}

  void SetUp() override {
    if (auto why = j8::e2e::namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto pid = std::to_string(::getpid());
    owner_ns_ = std::make_unique<Namespace>("j8-" + tag_ + "-owner-" + pid);
    member_ns_ = std::make_unique<Namespace>("j8-" + tag_ + "-member-" + pid);
    for (auto* n : {owner_ns_.get(), member_ns_.get()}) {
      if (!n->error().empty()) GTEST_SKIP() << "cannot make a network namespace: " << n->error();
    }
    ASSERT_EQ(j8::e2e::join_home_network(*owner_ns_, *member_ns_, std::string(kOwnerIp) + "/24", "192.168.77.2/24"),
              "");
    root_ = fs::temp_directory_path() / ("j8-e2e-" + tag_ + "-" + pid);
    fs::remove_all(root_);
    auto interface = [&](const char* name) { return direct_mode_ ? std::optional<std::string>(name) : std::nullopt; };
    owner_ = std::make_unique<Computer>(*owner_ns_, root_ / "owner", interface("home0"));
    member_ = std::make_unique<Computer>(*member_ns_, root_ / "member", interface("home1"));
  }
  void TearDown() override {
    owner_.reset();
    member_.reset();
    owner_ns_.reset();
    member_ns_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  std::string tag_;
  bool direct_mode_;
  std::unique_ptr<Namespace> owner_ns_, member_ns_;
  fs::path root_;
  std::unique_ptr<Computer> owner_, member_;
};

// The node under which a device's requests are audited.
inline std::string device_node(const std::string& id) {
  auto d = j8::crypto::sha256(j8::crypto::as_bytes(id));
  return "connect:" + j8::crypto::hex_encode(j8::crypto::ByteView(d.data(), d.size()));
}

// The two computers in Z8 Idadar mode, the member joined to the owner's
// account by a direct invite and approved.
class JoinedHomeNetworkTest : public HomeNetworkTest {
 protected:
  explicit JoinedHomeNetworkTest(std::string tag) : HomeNetworkTest(std::move(tag), true) {}

  // The owner sets up the account, the member joins with a direct invite
  // and is approved; both see both. `owner_env` goes to the owner's daemon.
  void two_computers(const Env& owner_env = {}) {
    owner_->start(owner_env);
    auto init = owner_->j8({"direct", "init", "--name", "owner"});
    ASSERT_EQ(init.status.code, 0) << init.out << init.err << owner_->log();
    member_->start();
    auto made = owner_->api("POST", "/v1/account/invite", R"({"name":"laptop"})");
    ASSERT_EQ(made.status, "200") << made.body << owner_->log();
    EXPECT_TRUE(owner_->wait_connect(".direct | [.role, .join_open] | @csv", R"("home",true)"))
        << owner_->connect_json();
    auto joined = member_->j8({"account", "join", "--code-stdin", "--name", "laptop"}, jq(made.body, ".join_code") + "\n");
    ASSERT_EQ(joined.status.code, 0) << joined.out << joined.err << member_->log() << owner_->log();
    auto status = member_->j8({"account", "status", "--json"});
    member_id_ = jq(status.out, ".device_id");
    auto approved = owner_->api("POST", "/v1/account/pending/" + member_id_ + "/approve",
                                R"({"confirm":")" + jq(status.out, ".join_check") + R"("})");
    ASSERT_EQ(approved.status, "200") << approved.body << owner_->log();
    owner_id_ = jq(owner_->j8({"account", "status", "--json"}).out, ".device_id");
    for (auto* c : {owner_.get(), member_.get()}) {
      ASSERT_TRUE(c->wait_connect("[.state, .trusted_devices] | @csv", R"("up",2)")) << c->connect_json() << c->log();
    }
    EXPECT_EQ(jq(member_->connect_json(), ".direct | [.role, .join_open, .shim] | @csv"),
              R"("member",false,"127.0.0.1:7315")");
  }

  // The audit records of `c` written for `node` at `endpoint`.
  std::vector<std::string> audited(Computer& c, const std::string& node, const std::string& endpoint) {
    std::vector<std::string> out;
    std::istringstream lines(slurp(c.data() / "audit.log"));
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] != '{') continue;
      if (jq(line, ".caller_node") == node && jq(line, ".endpoint") == endpoint) {
        out.push_back(jq(line, "[.route, .decision, .status] | @csv"));
      }
    }
    return out;
  }

  std::string owner_id_, member_id_;
};

}  // namespace j8::e2e::home

// A computer joins the owner's Z8 Idadar account over the home network:
// two real daemons, each in its own network namespace with its own data
// folder, joined by a veth pair. The owner makes a "j8j3." invite, the other
// computer redeems it through its account shim with the code on standard
// input, and the owner approves it after one wrong check code. Wrong join
// codes lock the address out; an invite whose window closes unused is
// forgotten. Presence is a fake `pkcheck`; JSON answers go through jq.
#include <gtest/gtest.h>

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
#include "remote/net/z8uze/join_codes.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"

namespace {

namespace fs = std::filesystem;
using j8::e2e::Namespace;
using j8::process::CaptureResult;
using namespace std::chrono_literals;
using Env = std::map<std::string, std::optional<std::string>>;

constexpr std::string_view kOwnerIp = "192.168.77.1";
constexpr std::string_view kPort = "7300";

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// jq's raw answer for `filter` over `text`, without the line feed.
std::string jq(const std::string& text, const std::string& filter) {
  j8::process::CaptureOptions o;
  o.stdin_data = text;
  auto r = j8::process::run_capture({"jq", "-r", filter}, o);
  EXPECT_TRUE(r.status.success()) << "not JSON: " << text;
  auto out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

struct Answer {
  std::string status;  // "000" when nothing answered
  std::string body;
};

// One computer: a namespace, a data folder, a daemon on kPort inside.
class Computer {
 public:
  Computer(const Namespace& ns, fs::path root) : ns_(ns), home_(root / "cfg"), bin_(root / "bin") {
    fs::create_directories(home_ / "J8");
    fs::permissions(home_ / "J8", fs::perms::owner_all);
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

  CaptureResult j8(std::vector<std::string> args, std::string input = {}) {
    if (daemon_) daemon_->drain();  // a full standard-error pipe would stall the daemon
    args.insert(args.begin(), J8_PROGRAM);
    j8::process::CaptureOptions o;
    o.env_changes = env_;
    o.timeout = std::chrono::seconds(120);
    o.stdin_data = std::move(input);
    return j8::process::run_capture(ns_.in_ns(args), o);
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
  Answer shim(const std::string& method, const std::string& path) { return curl("7315", method, path); }

  fs::path data() const { return home_ / "J8"; }
  std::string log() { return daemon_ ? daemon_->drain() : std::string(); }

 private:
  const Namespace& ns_;
  fs::path home_, bin_;
  Env env_;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

class DirectJoin : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = j8::e2e::namespace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto pid = std::to_string(::getpid());
    owner_ns_ = std::make_unique<Namespace>("j8-dj-owner-" + pid);
    member_ns_ = std::make_unique<Namespace>("j8-dj-member-" + pid);
    for (auto* n : {owner_ns_.get(), member_ns_.get()}) {
      if (!n->error().empty()) GTEST_SKIP() << "cannot make a network namespace: " << n->error();
    }
    auto joined = j8::e2e::join_home_network(*owner_ns_, *member_ns_, std::string(kOwnerIp) + "/24",
                                             "192.168.77.2/24");
    ASSERT_EQ(joined, "");
    root_ = fs::temp_directory_path() / ("j8-e2e-direct-join-" + pid);
    fs::remove_all(root_);
    owner_ = std::make_unique<Computer>(*owner_ns_, root_ / "owner");
    member_ = std::make_unique<Computer>(*member_ns_, root_ / "member");
  }
  void TearDown() override {
    owner_.reset();
    member_.reset();
    owner_ns_.reset();
    member_ns_.reset();
    if (!root_.empty()) fs::remove_all(root_);
  }

  // The owner's computer set up as the home; the other computer's daemon.
  void start_both(const Env& owner_env = {}) {
    owner_->start(owner_env);
    auto init = owner_->j8({"direct", "init", "--name", "owner"});
    ASSERT_EQ(init.status.code, 0) << init.out << init.err << owner_->log();
    member_->start();
  }

  Answer invite(const std::string& name = "laptop") {
    return owner_->api("POST", "/v1/account/invite", R"({"name":")" + name + R"("})");
  }

  CaptureResult join(const std::string& code) {
    return member_->j8({"account", "join", "--code-stdin", "--name", "laptop"}, code + "\n");
  }

  // The ids of the invites the owner keeps.
  std::string kept_invites() {
    auto p = owner_->data() / "account-invites.json";
    return fs::exists(p) ? jq(read_all(p), "[.invites[].id] | join(\",\")") : std::string();
  }

  std::unique_ptr<Namespace> owner_ns_, member_ns_;
  fs::path root_;
  std::unique_ptr<Computer> owner_, member_;
};

// The person's road up to the approval: the direct invite, the redeem
// through the joining computer's shim, the pending join answered there, and
// the owner's approval after one wrong check code.
TEST_F(DirectJoin, InviteRedeemThroughTheShimAndApprove) {
  start_both();
  auto made = invite();
  ASSERT_EQ(made.status, "200") << made.body << owner_->log();
  EXPECT_EQ(jq(made.body, "[.mode, (.addresses | join(\",\")), (.join_code | startswith(\"j8j3.\"))] | @csv"),
            R"("direct","192.168.77.1:7317",true)")
      << made.body;
  const std::string code = jq(made.body, ".join_code");

  // Before the redeem the shim knows no owner; the join needs the code.
  EXPECT_EQ(jq(member_->shim("GET", "/v1/devices/self").body, ".error"), "not_set_up");
  auto no_code = member_->curl("7315", "POST", "/v1/join/redeem", R"({"token":"x"})");
  EXPECT_EQ(no_code.status, "400");
  EXPECT_EQ(jq(no_code.body, ".message"), "a Direct redeem needs the join code");

  auto joined = join(code);
  ASSERT_EQ(joined.status.code, 0) << joined.out << joined.err << member_->log() << owner_->log();
  auto status = member_->j8({"account", "status", "--json"});
  const std::string id = jq(status.out, ".device_id");
  const std::string check = jq(status.out, ".join_check");
  EXPECT_NE(joined.out.find("Check code:    " + check + "   (type it on your Mac when it asks)"), std::string::npos)
      << joined.out;
  EXPECT_EQ(check.size(), 4u);
  // The owner's keys and addresses, remembered for the signed road.
  auto boot = read_all(member_->data() / "direct-bootstrap.json");
  EXPECT_EQ(jq(boot, ".addrs | join(\",\")"), "192.168.77.1:7317") << boot;

  // While the owner has not decided, the shim answers for the owner.
  struct Case {
    std::string path, status, filter, want;
  } waiting[] = {
      {"/v1/devices/self", "200", "[.root, .device.id == \"" + id + "\", .device.status] | @csv",
       R"(,true,"pending")"},
      {"/v1/devices", "403", "[.error, .message] | @csv",
       R"("device_not_approved","waiting for the owner to approve this computer")"},
  };
  for (const auto& c : waiting) {
    auto a = member_->shim("GET", c.path);
    EXPECT_EQ(a.status, c.status) << c.path << " " << a.body;
    EXPECT_EQ(jq(a.body, c.filter), c.want) << c.path << " " << a.body;
  }

  auto pending = owner_->api("GET", "/v1/account/pending");
  EXPECT_EQ(jq(pending.body, ".pending[0] | [.id == \"" + id + "\", .matches_invite, .source] | @csv"),
            R"(true,true,"invite")")
      << pending.body;
  const std::string wrong = check == "0000" ? "1111" : "0000";
  const std::string approve = "/v1/account/pending/" + id + "/approve";
  auto refused = owner_->api("POST", approve, R"({"confirm":")" + wrong + R"("})");
  EXPECT_EQ(refused.status, "403");
  EXPECT_EQ(jq(refused.body, ".message"),
            "that code is not the one shown on the new computer (1 of 5 tries); type the 4 characters `j8 account "
            "join` printed there");
  auto approved = owner_->api("POST", approve, R"({"confirm":")" + check + R"("})");
  EXPECT_EQ(approved.status, "200") << approved.body << owner_->log();
  EXPECT_EQ(jq(approved.body, ".approved"), "true");

  // The owner's answer now lets the joining computer's requests go on to
  // the owner's computer: the shim no longer answers for it.
  auto after = member_->shim("GET", "/v1/devices/self");
  EXPECT_NE(after.status, "403") << after.body;
  EXPECT_EQ(after.body.find("\"pending\""), std::string::npos) << after.body;
  // An approved join is complete: its invite is not forgotten as unused.
  EXPECT_EQ(kept_invites(), "");

  // The signed road: the joining computer's account calls now reach the
  // owner's home store over the home network, and both list both.
  for (Computer* c : {member_.get(), owner_.get()}) {
    std::string names;
    for (int i = 0; i < 60 && names != "laptop,owner"; ++i) {
      if (i > 0) std::this_thread::sleep_for(1s);
      auto r = c->j8({"account", "devices", "--json"});
      names = r.status.code == 0 ? jq(r.out, "[.devices[] | .name] | sort | join(\",\")") : r.err;
    }
    EXPECT_EQ(names, "laptop,owner") << member_->log() << owner_->log();
  }
  EXPECT_EQ(jq(member_->j8({"account", "status", "--json"}).out, ".device_status"), "approved");
  // Each one's connect layer knows the other.
  struct Peer {
    Computer* c;
    std::string other;
  } peers[] = {{member_.get(), "owner"}, {owner_.get(), "laptop"}};
  for (const auto& p : peers) {
    std::string names;
    for (int i = 0; i < 60 && names != p.other; ++i) {
      if (i > 0) std::this_thread::sleep_for(1s);
      auto r = p.c->j8({"connect", "devices", "--json"});
      names = r.status.code == 0 ? jq(r.out, "[.devices[] | .name] | join(\",\")") : r.err;
    }
    EXPECT_EQ(names, p.other) << p.c->log();
  }
}

// Five join attempts with a wrong secret lock the address out: the right
// code is refused after them and no computer waits at the owner's.
TEST_F(DirectJoin, WrongJoinCodesLockTheAddressOut) {
  start_both();
  auto made = invite();
  ASSERT_EQ(made.status, "200") << made.body << owner_->log();
  const std::string code = jq(made.body, ".join_code");
  auto parsed = j8::z8uze::parse_join_code_v3(code);
  parsed.secret[0] ^= 0x5a;
  const std::string forged = j8::z8uze::write_join_code_v3(parsed);

  for (int i = 0; i < 5; ++i) {
    auto r = join(forged);
    EXPECT_EQ(r.status.code, 1) << r.out;
    EXPECT_NE(r.err.find("could not reach the owner's computer to join: 192.168.77.1:7317: "), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("(is the join code still valid? it works for 10 minutes)"), std::string::npos) << r.err;
  }
  auto locked = join(code);
  EXPECT_EQ(locked.status.code, 1) << locked.out;
  EXPECT_NE(locked.err.find("could not reach the owner's computer to join"), std::string::npos) << locked.err;
  EXPECT_FALSE(fs::exists(member_->data() / "direct-bootstrap.json"));
  auto pending = owner_->api("GET", "/v1/account/pending");
  EXPECT_EQ(jq(pending.body, ".pending | length"), "0") << pending.body;
}

// An invite whose window closes before any computer used it is forgotten,
// whether a newer invite replaced it or its time ran out; its listener
// closes with it.
TEST_F(DirectJoin, AnInviteClosedUnusedIsRemoved) {
  start_both({{"J8_TEST_DIRECT_INVITE_S", "15"}});
  auto first = invite("first");
  ASSERT_EQ(first.status, "200") << first.body << owner_->log();
  const std::string first_id = jq(first.body, ".id");
  EXPECT_EQ(kept_invites(), first_id);
  auto second = invite("second");
  ASSERT_EQ(second.status, "200") << second.body << owner_->log();
  const std::string second_id = jq(second.body, ".id");

  // Replaced: the first goes at once, the second when its time is up.
  std::string now;
  for (int i = 0; i < 240 && (now = kept_invites()).find(first_id) != std::string::npos; ++i)
    std::this_thread::sleep_for(250ms);
  EXPECT_EQ(now, second_id) << owner_->log();
  for (int i = 0; i < 240 && !(now = kept_invites()).empty(); ++i) std::this_thread::sleep_for(250ms);
  EXPECT_EQ(now, "") << owner_->log();
  auto late = join(jq(second.body, ".join_code"));
  EXPECT_EQ(late.status.code, 1) << late.out;
  EXPECT_NE(late.err.find("192.168.77.1:7317: "), std::string::npos) << late.err;
}

}  // namespace

// A computer joins the owner's Z8 Idadar account over the home network:
// two real daemons, each in its own network namespace with its own data
// folder, joined by a veth pair. The owner makes a "j8j3." invite, the other
// computer redeems it through its account shim with the code on standard
// input, and the owner approves it after one wrong check code (five wrong
// ones cancel the invite). The owner's `j8 account remove` cuts the member
// off the home network. Wrong join codes lock the address out; an invite
// whose window closes unused is forgotten. Presence is a fake `pkcheck`;
// JSON answers go through jq. Inviting and approving are the desktop app's
// routes (no command makes or approves a join), so they are called with curl.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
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
#include "tests/e2e/support/home_network.hpp"
#include "tests/e2e/support/tailnet.hpp"

namespace {

namespace fs = std::filesystem;
using namespace j8::e2e::home;
using j8::process::CaptureResult;
using namespace std::chrono_literals;

class DirectJoin : public HomeNetworkTest {
 protected:
  DirectJoin() : HomeNetworkTest("dj", false) {}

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

  // A direct invite is held in the owner's memory only: its secret is
  // never written down.
  bool invite_written() { return fs::exists(owner_->data() / "account-invites.json"); }
  // Waits until the owner forgot the invite `id` as unused.
  bool forgotten_unused(const std::string& id) {
    return owner_->wait_log("Z8 Idadar: invite " + id + " closed before a computer joined; it is removed");
  }
  bool was_forgotten_unused(const std::string& id) {
    return owner_->log().find("Z8 Idadar: invite " + id + " closed before a computer joined") != std::string::npos;
  }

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
  auto boot = slurp(member_->data() / "direct-bootstrap.json");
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
  EXPECT_FALSE(invite_written());
  EXPECT_FALSE(was_forgotten_unused(jq(made.body, ".id"))) << owner_->log();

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
  // The owner's device list comes with its signed statement: the member
  // holds the list (direct-roster.json) and reports its epoch.
  const auto held_file = member_->data() / "direct-roster.json";
  std::string held_epoch = "0";
  for (int i = 0; i < 60 && held_epoch == "0"; ++i) {
    if (i > 0) std::this_thread::sleep_for(1s);
    if (fs::exists(held_file)) held_epoch = jq(slurp(held_file), ".statement.epoch // 0");
  }
  EXPECT_NE(held_epoch, "0") << member_->log();
  EXPECT_EQ(jq(slurp(held_file), "[.list.devices[] | .name] | sort | join(\",\")"), "laptop,owner");
  EXPECT_EQ(jq(member_->connect_json(), ".direct | [.role, .roster_epoch] | @csv"), "\"member\"," + held_epoch);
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

  // Only the owner's computer removes computers from a Z8 Idadar account.
  auto not_owner = member_->j8({"account", "remove", "owner"});
  EXPECT_EQ(not_owner.status.code, 1) << not_owner.out;
  EXPECT_NE(not_owner.err.find("only the owner's computer (your Mac) can remove a computer from the J8 account"),
            std::string::npos)
      << not_owner.err;
  // Over the home network the member reaches the owner's router, but not
  // its account routes: those answer only the person at that computer.
  auto reached = member_->dial_until("owner", "/v1/info", "200");
  ASSERT_EQ(reached.status, "200") << reached.body << member_->log() << owner_->log();
  auto account = member_->dial("owner", "/v1/account/devices");
  EXPECT_EQ(account.status, "403") << account.body;
  EXPECT_EQ(jq(account.body, ".message"),
            "`account_devices` can only be done on this machine itself, whatever the access policy says")
      << account.body;

  // The owner removes the member, whose next request over connect is refused.
  auto removed = owner_->j8({"account", "remove", "laptop"});
  ASSERT_EQ(removed.status.code, 0) << removed.out << removed.err << owner_->log();
  EXPECT_EQ(removed.out, "Removed laptop from your J8 account. It can no longer connect to your computers.\n");
  auto left = owner_->j8({"account", "devices", "--json"});
  EXPECT_EQ(jq(left.out, "[.devices[] | .name] | join(\",\")"), "owner") << left.out;
  // A session still open is refused by the owner's router until the
  // owner's connect layer, restarted by the removal, ends it; from then on
  // the owner's computer takes no handshake of the removed computer.
  auto cut_off = member_->dial("owner", "/v1/info");
  if (cut_off.status == "403") {
    EXPECT_EQ(jq(cut_off.body, ".message"), "this device is not allowed to use this machine") << cut_off.body;
    cut_off = member_->dial_until("owner", "/v1/info", "503");
  }
  EXPECT_EQ(cut_off.status, "503") << cut_off.body << member_->log() << owner_->log();
  // The owner's layer restarts on the removal: a session it ends under the
  // request refuses it too, before handshakes go unanswered.
  const auto why = jq(cut_off.body, ".message");
  EXPECT_TRUE(why == "owner did not answer on the home network in 20 s (offline, asleep, on another network, or J8 "
                     "is off there)" ||
              why == "owner closed the Connect stream: the stream ended before the answer began")
      << cut_off.body;
}

// Five wrong check codes end the attempt on the owner's computer: the
// invite is cancelled, and then not even the right code lets the computer in.
TEST_F(DirectJoin, FiveWrongCheckCodesCancelTheInvite) {
  start_both();
  auto made = invite();
  ASSERT_EQ(made.status, "200") << made.body << owner_->log();
  auto joined = join(jq(made.body, ".join_code"));
  ASSERT_EQ(joined.status.code, 0) << joined.out << joined.err << member_->log() << owner_->log();
  auto status = member_->j8({"account", "status", "--json"});
  const std::string approve = "/v1/account/pending/" + jq(status.out, ".device_id") + "/approve";
  const std::string check = jq(status.out, ".join_check");
  const std::string wrong = R"({"confirm":")" + std::string(check == "0000" ? "1111" : "0000") + R"("})";
  for (int i = 1; i <= 4; ++i) {
    auto r = owner_->api("POST", approve, wrong);
    EXPECT_EQ(r.status, "403") << r.body;
    EXPECT_NE(jq(r.body, ".message").find("(" + std::to_string(i) + " of 5 tries)"), std::string::npos) << r.body;
  }
  auto fifth = owner_->api("POST", approve, wrong);
  EXPECT_EQ(jq(fifth.body, ".message"),
            "too many wrong confirmation codes: this invite is cancelled. Make a new code on this computer");
  EXPECT_FALSE(invite_written());
  auto right = owner_->api("POST", approve, R"({"confirm":")" + check + R"("})");
  EXPECT_EQ(right.status, "403") << right.body;
  EXPECT_NE(jq(right.body, ".message").find("did not come in through one of your outstanding invites"),
            std::string::npos)
      << right.body;
  EXPECT_EQ(jq(member_->j8({"account", "status", "--json"}).out, ".device_status"), "pending");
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

// Every token the home issues counts against its ten live invites. An
// invite refused for want of a private address takes none, and one replaced
// by the next before anybody used it gives its token back: after ten
// refusals and ten replaced invites the next one is still made.
TEST_F(DirectJoin, RefusedAndReplacedInvitesSpendNoLiveInvite) {
  start_both();
  auto link = [&](const char* state) {
    auto r = owner_ns_->exec({"ip", "link", "set", "home0", state});
    ASSERT_TRUE(r.status.success()) << r.err;
  };
  link("down");
  for (int i = 0; i < 10; ++i) {
    auto refused = invite();
    EXPECT_EQ(refused.status, "409") << refused.body;
    EXPECT_EQ(jq(refused.body, ".message"),
              "no private network address to join over: connect this computer to the home network");
  }
  link("up");
  std::string last;
  for (int i = 0; i < 11; ++i) {
    auto made = invite("laptop" + std::to_string(i));
    ASSERT_EQ(made.status, "200") << i << " " << made.body << owner_->log();
    // The replaced invite is forgotten, its token withdrawn first.
    if (!last.empty()) EXPECT_TRUE(forgotten_unused(last)) << i << " " << owner_->log();
    last = jq(made.body, ".id");
  }
  EXPECT_FALSE(invite_written());
  auto joined = join(jq(invite().body, ".join_code"));
  EXPECT_EQ(joined.status.code, 0) << joined.out << joined.err << member_->log() << owner_->log();
}

// The owner's daemon reaches its own home through the account shim on
// 127.0.0.1, as any program of this computer can: junk sent there (a stolen
// token with bad signatures, refreshes nobody signed) is refused once it is
// over the limits, and the daemon's own signed calls still go through, a
// refresh among them.
TEST_F(DirectJoin, JunkSentToTheShimDoesNotLockTheOwnersDaemonOut) {
  start_both();
  const auto state_file = owner_->data() / "z8uze-state.json";
  const std::string state = slurp(state_file);
  const std::string token = jq(state, ".session.access_token");
  const std::string device = jq(owner_->j8({"account", "status", "--json"}).out, ".device_id");
  ASSERT_FALSE(token.empty() || device.empty()) << state;
  auto junk = [&](std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> a = {"curl", "-s", "-m", "30", "-o", "/dev/null", "-w", "%{http_code}"};
    a.insert(a.end(), args.begin(), args.end());
    a.push_back("http://127.0.0.1:" + std::string(kShim) + path);
    return owner_ns_->exec(a).out;
  };
  const std::string now = std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                             std::chrono::system_clock::now().time_since_epoch())
                                             .count());
  auto bad_signature = [&](int i) {
    return junk({"-H", "Authorization: Bearer " + token, "-H", "x-j8-device: " + device, "-H",
                 "x-j8-ts: " + std::to_string(std::stoll(now) + i), "-H", "x-j8-sig: junk"},
                "/v1/devices");
  };
  auto refresh = [&] {
    return junk({"-X", "POST", "-H", "Content-Type: application/json", "-d", R"({"refresh_token":"j8r1.a.b.c"})"},
                "/v1/auth/refresh");
  };
  for (int i = 0; i < 31; ++i) ASSERT_EQ(bad_signature(i), "401") << i;
  EXPECT_EQ(bad_signature(31), "429");
  for (int i = 0; i < 120; ++i) ASSERT_EQ(refresh(), "404") << i;  // no such account
  EXPECT_EQ(refresh(), "429");

  // The daemon's access token taken as expired: its next account call
  // refreshes the session first.
  {
    std::ofstream out(state_file.string() + ".new");
    out << jq(state, ".session.access_exp = 0");
  }
  fs::permissions(state_file.string() + ".new", fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(state_file.string() + ".new", state_file);
  auto devices = owner_->j8({"account", "devices", "--json"});
  EXPECT_EQ(devices.status.code, 0) << devices.out << devices.err << owner_->log();
  EXPECT_EQ(jq(devices.out, "[.devices[] | .name] | join(\",\")"), "owner") << devices.out;
  EXPECT_NE(jq(slurp(state_file), ".session.access_token"), token) << "the session was refreshed";
}

// With the connect service set up (this computer the home, its account
// shim and home-network road up, an invite open), the daemon ends cleanly
// at SIGTERM with leak checking on: nothing it made stays behind in a cycle.
TEST_F(DirectJoin, TheHomesDaemonEndsCleanlyAtSigterm) {
  const char* asan = std::getenv("ASAN_OPTIONS");
  start_both({{"ASAN_OPTIONS", std::string(asan ? asan : "") + (asan && *asan ? ":" : "") + "detect_leaks=1"}});
  auto made = invite();
  ASSERT_EQ(made.status, "200") << made.body << owner_->log();
  ASSERT_TRUE(owner_->wait_connect(".direct | [.role, .join_open] | @csv", R"("home",true)")) << owner_->connect_json();
  auto ended = owner_->terminate();
  const std::string log = owner_->log();
  ASSERT_TRUE(ended) << log;
  EXPECT_EQ(ended->code, 0) << ended->describe() << log;
  EXPECT_EQ(log.find("LeakSanitizer"), std::string::npos) << log;
}

// An invite whose window closes before any computer used it is forgotten,
// whether a newer invite replaced it or its time ran out; its listener
// closes with it.
TEST_F(DirectJoin, AnInviteClosedUnusedIsRemoved) {
  start_both({{"J8_TEST_DIRECT_INVITE_S", "15"}});
  auto first = invite("first");
  ASSERT_EQ(first.status, "200") << first.body << owner_->log();
  const std::string first_id = jq(first.body, ".id");
  EXPECT_FALSE(invite_written());
  auto second = invite("second");
  ASSERT_EQ(second.status, "200") << second.body << owner_->log();
  const std::string second_id = jq(second.body, ".id");

  // Replaced: the first goes at once, the second when its time is up.
  EXPECT_TRUE(forgotten_unused(first_id)) << owner_->log();
  EXPECT_FALSE(was_forgotten_unused(second_id)) << owner_->log();
  EXPECT_TRUE(forgotten_unused(second_id)) << owner_->log();
  auto late = join(jq(second.body, ".join_code"));
  EXPECT_EQ(late.status.code, 1) << late.out;
  EXPECT_NE(late.err.find("192.168.77.1:7317: "), std::string::npos) << late.err;
}

// A join made while the daemon has no account shim yet (as for a moment
// after every start; here its port is taken, bound and not listening, so
// that the moment lasts) waits for the shim and goes through once the
// daemon opens it, instead of saying that J8 is not running.
TEST_F(DirectJoin, AJoinWaitsForTheShimOfARunningDaemon) {
  owner_->start();
  auto init = owner_->j8({"direct", "init", "--name", "owner"});
  ASSERT_EQ(init.status.code, 0) << init.out << init.err << owner_->log();
  const fs::path held = root_ / "shim-port-held";
  auto holder = member_->spawn({"python3", "-c",
                                "import socket, sys, time\n"
                                "s = socket.socket()\n"
                                "s.bind(('127.0.0.1', 7315))\n"
                                "open(sys.argv[1], 'w').close()\n"
                                "time.sleep(600)\n",
                                held.string()});
  for (int i = 0; i < 100 && !fs::exists(held); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(fs::exists(held));
  auto made = invite();
  ASSERT_EQ(made.status, "200") << made.body << owner_->log();
  // With no daemon at all it says so at once, and sends nothing: the same
  // code joins below.
  const auto before = std::chrono::steady_clock::now();
  auto alone = join(jq(made.body, ".join_code"));
  EXPECT_EQ(alone.status.code, 1) << alone.out << alone.err;
  EXPECT_NE(alone.err.find("J8 is not running on this computer"), std::string::npos) << alone.err;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 15s);
  member_->start();
  ASSERT_TRUE(member_->wait_log("Z8 Idadar cannot run: 127.0.0.1:7315 is not available")) << member_->log();

  auto joining = member_->spawn({J8_PROGRAM, "account", "join", "--name", "laptop"},
                                {{"J8_JOIN_CODE", jq(made.body, ".join_code")}});
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(joining.try_wait()) << "the join ended while the shim was not up";
  holder.kill_group(SIGKILL);
  holder.wait();
  ASSERT_TRUE(member_->wait_log("Z8 Idadar: account shim on 127.0.0.1:7315")) << member_->log();
  const auto ended = joining.wait();
  auto output = [](int fd) {
    std::string text;
    char buf[4096];
    for (ssize_t n; fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    return text;
  };
  const std::string out = output(joining.stdout_fd()), err = output(joining.stderr_fd());
  ASSERT_EQ(ended.code, 0) << ended.describe() << out << err << member_->log();
  EXPECT_NE(out.find("Waiting for approval on your Mac."), std::string::npos) << out;
  auto status = member_->j8({"account", "status", "--json"});
  EXPECT_FALSE(jq(status.out, ".device_id").empty()) << status.out << status.err;
}

}  // namespace

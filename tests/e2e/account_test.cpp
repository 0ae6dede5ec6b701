// The account road end to end in cloud mode: real `j8 daemon` processes
// (each with its own data folder and port), the real `j8 account` commands,
// curl for the routes the desktop app calls, and the stand-in coordination
// service (--live) on 127.0.0.1 keeping one real account. Presence is a fake
// `pkcheck`; every --json output goes through jq.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/e2e/support/account_peers.hpp"
#include "tests/e2e/support/home_network.hpp"

namespace {

using namespace j8::e2e::acct;
namespace fs = std::filesystem;

// Invite, join, one wrong code, approval, both lists, removal, sign-out.
TEST_F(Account, InviteJoinApproveListRemove) {
  auto& a = owner();
  auto status = a.j8({"account", "status", "--json"});
  EXPECT_EQ(jq_json(status.out, "[.signed_in, .device_status, .mode, .keys]"),
            R"x([true,"approved","cloud","file (keyring not accepting the keys; retrying)"])x");
  auto route = a.curl("GET", "/v1/account/status");
  // The status carries the daemon's connect layer as it stands: off (with
  // why) until its next pass sees the account, then connecting to the relay
  // (or failed, with why), which nothing answers here.
  EXPECT_EQ(jq_json(body_of(route), ".connect | (.state == \"off\" and (.detail | length > 0)) or .state == \"connecting\" or .state == \"failed\""),
            "true")
      << route;

  auto code = invite(a, "laptop");
  EXPECT_EQ(code.rfind("j8j2.", 0), 0u) << code;
  auto& b = computer("laptop");
  b.start_daemon();
  auto check = join(b, code);
  const std::string id = device_id(b);

  // The refusals of a signed-in account, each with its exact text.
  struct Refusal {
    Computer* c;
    std::string method, path, body, status, message;
  } refusals[] = {
      {&b, "POST", "/v1/account/invite", "{}", "409", "this computer is not approved in its J8 account yet"},
      {&a, "POST", "/v1/account/pending/nobody/approve", R"({"confirm":"ABCD"})", "404",
       "no computer with that id is waiting in your account"},
      {&a, "POST", "/v1/account/pending/nobody/deny", "{}", "404", "no computer with that id is waiting in your account"},
      {&a, "POST", "/v1/account/pending/a.b/deny", "{}", "400", "bad device id"},
      {&a, "POST", "/v1/account/devices/nobody/revoke", "{}", "404", "no computer with that id is in your account"},
      {&a, "POST", "/v1/account/devices/" + device_id(a) + "/revoke", "{}", "400",
       "that is this computer: use sign out instead"},
  };
  for (const auto& r : refusals) {
    auto answer = r.c->curl(r.method, r.path, r.body);
    EXPECT_EQ(status_of(answer), r.status) << r.path << " " << answer;
    EXPECT_EQ(jq_raw(body_of(answer), ".message"), r.message) << r.path;
  }
  // With the kill switch engaged the account's changes wait.
  ASSERT_EQ(a.j8({"kill", "on"}).status.code, 0);
  for (const std::string& path : std::vector<std::string>{"/v1/account/invite", "/v1/account/pending/" + id + "/approve",
                                                          "/v1/account/devices/" + id + "/revoke"}) {
    auto answer = a.curl("POST", path, R"({})");
    EXPECT_EQ(status_of(answer), "423") << path << " " << answer;
    EXPECT_EQ(jq_raw(body_of(answer), ".message"),
              "the kill switch is engaged on this machine; disengage it locally with `j8 kill off`")
        << path;
  }
  ASSERT_EQ(a.j8({"kill", "off"}).status.code, 0);

  auto pending = a.curl("GET", "/v1/account/pending");
  EXPECT_EQ(jq_json(body_of(pending), ".pending[0] | [.id == \"" + id + "\", .matches_invite, .confirm_required, .source]"),
            R"([true,true,true,"invite"])")
      << pending;
  std::string wrong = check == "0000" ? "1111" : "0000";
  auto refused = a.curl("POST", "/v1/account/pending/" + id + "/approve", R"({"confirm":")" + wrong + R"("})");
  EXPECT_EQ(status_of(refused), "403");
  EXPECT_EQ(jq_raw(body_of(refused), ".message"),
            "that code is not the one shown on the new computer (1 of 5 tries); type the 4 characters `j8 account "
            "join` printed there");
  auto approved = a.curl("POST", "/v1/account/pending/" + id + "/approve", R"({"confirm":")" + check + R"("})");
  EXPECT_EQ(jq_json(body_of(approved), "[.approved, .name, .mode]"), R"([true,"laptop","cloud"])") << approved;

  // Both list both; the joined computer pins the account on its first look.
  for (Computer* c : {&a, &b}) {
    auto list = c->j8({"account", "devices", "--json"});
    ASSERT_EQ(list.status.code, 0) << list.out << list.err;
    EXPECT_EQ(jq_json(list.out, "[.devices[] | .name] | sort"), R"(["laptop","owner"])") << list.out;
    EXPECT_EQ(jq_json(list.out, "[.devices[] | select(.is_self) | .name] | length"), "1");
  }
  EXPECT_EQ(jq_raw(b.j8({"account", "status", "--json"}).out, ".device_status"), "approved");
  auto text = a.j8({"account", "devices"});
  EXPECT_NE(text.out.find("owner                    linux    "), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("  this computer, owner\n"), std::string::npos) << text.out;

  auto removed = a.j8({"account", "remove", "LAPTOP"});
  ASSERT_EQ(removed.status.code, 0) << removed.out << removed.err;
  EXPECT_EQ(removed.out, "Removed laptop from your J8 account. It can no longer connect to your computers.\n");
  auto after = a.j8({"account", "devices", "--json"});
  EXPECT_EQ(jq_json(after.out, "[.devices[] | .name]"), R"(["owner"])") << after.out;
  // The removed computer's next request to the account is refused.
  auto gone = b.j8({"account", "devices"});
  EXPECT_EQ(gone.status.code, 1) << gone.out;

  auto out = b.j8({"account", "signout"});
  EXPECT_EQ(out.out,
            "Signed out. R8 Aririre is off on this computer. (The account may still list it: remove it from your "
            "other computer.)\n");
  EXPECT_EQ(jq_json(b.j8({"account", "status", "--json"}).out, ".signed_in"), "false");
  EXPECT_EQ(b.j8({"account", "signout"}).out, "Not signed in.\n");
  EXPECT_FALSE(fs::exists(b.data() / "z8uze-state.json"));
  EXPECT_EQ(a.j8({"account", "unlock"}).out,
            "The account key is kept in the state file on this computer (no OS secret store in use); nothing to "
            "unlock.\n");
  EXPECT_EQ(b.j8({"account", "unlock"}).out, "Not signed in: nothing to unlock.\n");
}

// Five wrong codes end the attempt: an invite is cancelled, and after five
// wrong pairing codes not even the right one is taken.
TEST_F(Account, WrongCodesLockTheAttempt) {
  auto& a = owner();
  auto& c = computer("tablet");
  auto check = join(c, invite(a, "tablet"));
  const std::string id = device_id(c);
  std::string wrong = check == "0000" ? "1111" : "0000";
  const std::string path = "/v1/account/pending/" + id + "/approve";
  for (int i = 1; i <= 4; ++i) {
    auto r = a.curl("POST", path, R"({"confirm":")" + wrong + R"("})");
    EXPECT_NE(body_of(r).find("(" + std::to_string(i) + " of 5 tries)"), std::string::npos) << r;
  }
  auto fifth = a.curl("POST", path, R"({"confirm":")" + wrong + R"("})");
  EXPECT_EQ(jq_raw(body_of(fifth), ".message"),
            "too many wrong confirmation codes: this invite is cancelled. Make a new code on this computer");
  auto right = a.curl("POST", path, R"({"confirm":")" + check + R"("})");
  EXPECT_EQ(status_of(right), "403");
  EXPECT_NE(jq_raw(body_of(right), ".message").find("did not come in through one of your outstanding invites"),
            std::string::npos)
      << right;

  // A computer that signed in with a passkey waits with a pairing code.
  auto& d = computer("phone");
  auto signin = d.j8({"account", "signin", "--no-open"});
  ASSERT_EQ(signin.status.code, 0) << signin.out << signin.err;
  EXPECT_NE(signin.out.find("This computer is pending"), std::string::npos) << signin.out;
  auto st = d.j8({"account", "status", "--json"});
  const std::string pairing = jq_raw(st.out, ".pairing_code");
  ASSERT_EQ(pairing.size(), 19u) << st.out;
  const std::string did = jq_raw(st.out, ".device_id");
  std::string bad = pairing;
  bad[0] = bad[0] == '0' ? '1' : '0';
  const std::string dpath = "/v1/account/pending/" + did + "/approve";
  for (int i = 1; i <= 5; ++i) {
    auto r = a.curl("POST", dpath, R"({"pairing_code":")" + bad + R"("})");
    EXPECT_EQ(status_of(r), "403") << r;
  }
  auto locked = a.curl("POST", dpath, R"({"pairing_code":")" + pairing + R"("})");
  EXPECT_EQ(jq_raw(body_of(locked), ".message"),
            "too many wrong pairing codes for this computer: ask for a new sign-in on it");
  EXPECT_EQ(jq_json(body_of(a.curl("GET", "/v1/account/pending")), "[.pending[] | .id == \"" + did + "\"] | any"), "true");
}

// The route refusals, each with its exact text.
TEST_F(Account, RouteRefusals) {
  auto& fresh = computer("fresh");
  fresh.start_daemon();
  struct Case {
    std::string method, path, body, status, message;
  } cases[] = {
      {"GET", "/v1/account/devices", "", "409", "this computer is not signed in to an J8 account"},
      {"GET", "/v1/account/pending", "", "409", "this computer is not signed in to an J8 account"},
      {"POST", "/v1/account/invite", "{}", "409", "this computer is not signed in to an J8 account"},
      {"POST", "/v1/account/invite", R"({"name":" lead"})", "400", "invalid computer name"},
      {"POST", "/v1/account/signin", R"({"kind":"SignIn"})", "400", "kind must be \"signin\" or \"signup\""},
      {"POST", "/v1/account/signin", R"({"kind":"signin","name":""})", "400", "invalid device name"},
      {"GET", "/v1/account/signin/a.b", "", "400", "bad request id"},
      {"GET", "/v1/account/signin/" + std::string(129, 'a'), "", "400", "bad request id"},
      {"GET", "/v1/account/signin/" + std::string(128, 'a'), "", "409", "no sign-in is in progress"},
      {"POST", "/v1/account/pending/a.b/approve", R"({"confirm":"ABCD"})", "400", "bad device id"},
      {"POST", "/v1/account/pending/abc/approve", "{}", "400",
       "confirm: the 4-character code shown on the new computer (or pairing_code: its 16-character pairing code)"},
      {"POST", "/v1/account/pending/abc/approve", R"({"confirm":"12345678901234567"})", "400",
       "confirm: the 4-character code shown on the new computer (or pairing_code: its 16-character pairing code)"},
      {"POST", "/v1/account/pending/abc/approve", R"({"confirm":"ABCD"})", "409",
       "this computer is not signed in to an J8 account"},
      {"POST", "/v1/account/devices/" + std::string(65, 'a') + "/revoke", "{}", "400", "bad device id"},
      {"POST", "/v1/account/import", R"({"email":"a@b.c","bootstrap":"x"})", "409",
       "this computer is not the owner's computer of an Z8 Idadar account, so it has nothing to import (see `j8 account "
       "status`)"},
      {"POST", "/v1/account/import/email", R"({"email":"a@b.c","bootstrap":"x"})", "409",
       "this computer is not the owner's computer of an Z8 Idadar account (see `j8 account status`)"},
      {"POST", "/v1/account/cloud-approver/approve", R"({"bootstrap":"x"})", "409",
       "this computer is not the owner's computer of an Z8 Idadar account (see `j8 account status`)"},
      {"POST", "/v1/account/cloud-approver/revoke", "{}", "409",
       "this computer is not the owner's computer of an Z8 Idadar account (see `j8 account status`)"},
      {"POST", "/v1/account/signout", "{}", "200", ""},
  };
  for (const auto& c : cases) {
    auto answer = fresh.curl(c.method, c.path, c.body);
    EXPECT_EQ(status_of(answer), c.status) << c.path << " " << answer;
    if (!c.message.empty()) EXPECT_EQ(jq_raw(body_of(answer), ".message"), c.message) << c.path;
  }
  for (auto [path, body] : {std::pair{"/v1/account/pending/abc/approve", R"({"confirm":"ABCD","x":1})"},
                            std::pair{"/v1/account/cloud-approver/revoke", R"({"x":1})"},
                            std::pair{"/v1/account/import", R"({"email":"a@b.c"})"}}) {
    auto unknown = fresh.curl("POST", path, body);
    EXPECT_NE(jq_raw(body_of(unknown), ".message").find("invalid JSON body: "), std::string::npos) << unknown;
  }
  EXPECT_EQ(jq_json(body_of(fresh.curl("GET", "/v1/connect")), "[.enabled, .mode]"), R"([false,"cloud"])");
  // A computer without connect.json is in direct mode: no passkey sign-in.
  fs::remove(fresh.data() / "connect.json");
  auto direct = fresh.curl("POST", "/v1/account/signin", R"({"kind":"signup"})");
  EXPECT_EQ(status_of(direct), "409");
  EXPECT_NE(jq_raw(body_of(direct), ".message").find("Z8 Idadar has no passkey sign-in."), std::string::npos);
  EXPECT_EQ(jq_json(fresh.j8({"account", "status", "--json"}).out, "[.mode, .can_init, .role]"), R"(["direct",true,null])");
}

// A sign-in through the routes, polled while the ceremony is open; a second
// start never drops the unfinished one unseen.
TEST_F(Account, SignInRoutesKeepAnUnfinishedEnrolment) {
  auto& a = computer("desk");
  a.start_daemon();
  service_.control("/test/config", R"({"auto_complete":false})");
  auto first = a.curl("POST", "/v1/account/signin", R"({"kind":"signup"})");
  ASSERT_EQ(status_of(first), "200") << first;
  EXPECT_EQ(jq_json(body_of(first), "[keys_unsorted[]]"),
            R"(["req_id","ceremony_url","fingerprint","expires_in","replaced_unfinished_sign_in"])");
  const std::string req = jq_raw(body_of(first), ".req_id");
  const std::string key_before = jq_raw(a.j8({"account", "status", "--json"}).out, ".device_id");

  // Refused presence: the unfinished enrolment stays as it was.
  a.set_presence(false);
  auto again = a.curl("POST", "/v1/account/signin", R"({"kind":"signup"})");
  EXPECT_EQ(status_of(again), "403") << again;
  EXPECT_EQ(jq_raw(a.j8({"account", "status", "--json"}).out, ".device_id"), key_before);
  a.set_presence(true);

  auto poll = a.curl("GET", "/v1/account/signin/" + req);
  EXPECT_EQ(jq_json(body_of(poll), "[.status, .signed_in]"), R"(["pending",false])") << poll;
  service_.control("/test/complete", R"({"req_id":")" + req + R"("})");
  auto done = a.curl("GET", "/v1/account/signin/" + req);
  EXPECT_EQ(jq_json(body_of(done), "[.status, .signed_in, .device_status, (keys_unsorted | last)]"),
            R"(["done",true,"approved","status"])")
      << done;
  auto conflict = a.curl("POST", "/v1/account/signin", R"({"kind":"signin"})");
  EXPECT_EQ(jq_raw(body_of(conflict), ".message"), "this computer already belongs to an J8 account (sign out first)");

  auto out = a.curl("POST", "/v1/account/signout", "{}");
  EXPECT_EQ(body_of(out), R"({"signed_in":false})");
  EXPECT_FALSE(fs::exists(a.data() / "z8uze-state.json"));

  // A start over an unfinished one asks first and says it replaced it.
  auto one = a.curl("POST", "/v1/account/signin", R"({"kind":"signup"})");
  auto two = a.curl("POST", "/v1/account/signin", R"({"kind":"signup"})");
  EXPECT_EQ(jq_json(body_of(one), ".replaced_unfinished_sign_in"), "false");
  EXPECT_EQ(jq_json(body_of(two), ".replaced_unfinished_sign_in"), "true") << two;
  auto audit = read_all(a.data() / "audit.log");
  EXPECT_NE(audit.find("discard the unfinished sign-in of this computer"), std::string::npos);
}

// Secrets typed or piped in reach no output, log or audit record, and are
// never taken from arguments.
TEST_F(Account, SecretsStayOutOfOutputLogsAndArguments) {
  auto& a = owner();
  const std::string secret = "Boot-Secret-4711-do-not-print";
  auto imported = a.j8({"account", "import", "--email", " Me@Example.com ", "--bootstrap-stdin"}, secret + "\n");
  EXPECT_EQ(imported.status.code, 1);  // not the owner's computer of an Z8 Idadar account
  auto fixed = a.j8({"account", "fix-email", "--email", "me@example.com"}, "", {{"J8_OWNER_BOOTSTRAP", secret}});
  EXPECT_EQ(fixed.status.code, 1);
  auto bad = a.j8({"account", "import", "--email", "no-at-sign"}, secret + "\n");
  EXPECT_EQ(bad.err.find(secret), std::string::npos);
  EXPECT_NE(bad.err.find("--email: that does not look like an email address"), std::string::npos) << bad.err;
  auto missing = a.j8({"account", "cloud-approver", "approve", "--bootstrap-stdin"}, "\n");
  EXPECT_NE(missing.err.find("no owner bootstrap secret"), std::string::npos) << missing.err;

  const std::string code = invite(a, "other");
  const std::string code_secret = code.substr(5, 24);
  auto& b = computer("other");
  auto joined = b.j8({"account", "join", "--code-stdin"}, code + "\nsecond line\n");
  EXPECT_EQ(joined.status.code, 0) << joined.err;
  // A code given as an argument is refused by the parser itself.
  EXPECT_EQ(b.j8({"account", "join", code}).status.code, 2);

  for (const auto& text : {imported.out + imported.err, fixed.out + fixed.err, joined.out + joined.err,
                           a.log(), read_all(a.data() / "audit.log")}) {
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(code_secret), std::string::npos);
  }
}

}  // namespace

namespace {

std::vector<std::string> events(const std::string& jsonl) {
  std::vector<std::string> out;
  std::istringstream in(jsonl);
  std::string line;
  while (std::getline(in, line)) out.push_back(jq_raw(line, ".event"));
  return out;
}

// The e-mail sign-in: refused codes, a member the account does not let in,
// and the join through the cloud approver the owner added.
TEST_F(Account, EmailSignIn) {
  auto& a = owner();
  auto& m = computer("mail");
  auto up = m.j8({"account", "signup", "--email", "me@example.com"});
  EXPECT_EQ(up.err, "Error: --email is for `j8 account signin`; the account is created with `j8 direct init` on your Mac\n");

  auto wrong = m.j8({"account", "signin", "--email", "Me@Example.com"}, "111111\n222222\n333-333\n444444\n555555\n");
  EXPECT_EQ(wrong.status.code, 1);
  EXPECT_NE(wrong.err.find("That code was not accepted (4 tries left).\n"), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("That code was not accepted (1 tries left).\n"), std::string::npos) << wrong.err;
  EXPECT_NE(wrong.err.find("that code was not accepted too many times; start again"), std::string::npos);
  EXPECT_NE(wrong.out.find("If me@example.com belongs to a J8 account, a 6-digit code was emailed to it.\n"),
            std::string::npos)
      << wrong.out;
  EXPECT_FALSE(fs::exists(m.data() / "z8uze-state.json"));

  // Without V8 Edizu the account does not let an e-mail sign-in in.
  auto pending = m.j8({"account", "signin", "--email", "me@example.com", "--json"}, "246810\n");
  EXPECT_EQ(pending.status.code, 1);
  EXPECT_EQ(events(pending.out), (std::vector<std::string>{"started", "code_needed", "failed"})) << pending.out;
  EXPECT_NE(pending.err.find("it says pending"), std::string::npos) << pending.err;
  EXPECT_FALSE(fs::exists(m.data() / "z8uze-state.json"));

  // The owner approves V8 Edizu with its pairing code; then the code is enough.
  auto edizu = service_.control("/test/cloud_approver");
  auto approved = a.curl("POST", "/v1/account/pending/" + jq_raw(edizu, ".id") + "/approve",
                         R"({"pairing_code":")" + jq_raw(edizu, ".pairing_code") + R"("})");
  ASSERT_EQ(status_of(approved), "200") << approved;
  auto joined = m.j8({"account", "signin", "--email", "me@example.com", "--json"}, "246810\n");
  ASSERT_EQ(joined.status.code, 0) << joined.out << joined.err;
  EXPECT_EQ(events(joined.out), (std::vector<std::string>{"started", "code_needed", "signed_in"}));
  std::string last = joined.out.substr(joined.out.rfind('{'));
  EXPECT_EQ(jq_json(last, "[.device_status, .computers]"), R"(["approved",3])") << last;
  auto st = m.j8({"account", "status", "--json"});
  EXPECT_EQ(jq_json(st.out, "[.signed_in, .device_status, .mode]"), R"([true,"approved","both"])") << st.out;

  service_.control("/test/config", R"({"email_start":501})");
  auto& n = computer("other");
  auto off = n.j8({"account", "signin", "--email", "me@example.com"}, "246810\n");
  EXPECT_NE(off.err.find("email sign-in is not set up on this account service"), std::string::npos) << off.err;
}

// Approver keys: made here, registered and removed through the daemon.
TEST_F(Account, ApproverKeys) {
  auto& a = computer("keys");
  a.start_daemon();
  EXPECT_EQ(a.j8({"approver", "list"}).out,
            "No approver keys are registered: other devices cannot approve requests on this machine.\n");
  const std::string key = (a.data() / "approver.key").string();
  auto made = a.j8({"approver", "keygen", "--out", key});
  ASSERT_EQ(made.status.code, 0) << made.err;
  EXPECT_EQ(read_all(key).size(), 45u);
  const std::string pub = made.out.substr(made.out.find("Public key: ") + 12, 44);
  auto again = a.j8({"approver", "keygen", "--out", key});
  EXPECT_EQ(again.err, "Error: " + key + " already exists; refusing to overwrite a private key\n");
  auto added = a.j8({"approver", "add", pub, "--label", "my \"phone\""});
  ASSERT_EQ(added.status.code, 0) << added.out << added.err;
  EXPECT_NE(added.out.find(R"( ("my \"phone\""). It can now approve requests from other devices.)"), std::string::npos)
      << added.out;
  const std::string fp = added.out.substr(std::string("Registered approver key ").size(), 16);
  auto list = a.j8({"approver", "list"});
  EXPECT_EQ(list.out.rfind(fp + "  my \"phone\"               added ", 0), 0u) << list.out;
  EXPECT_EQ(a.j8({"approver", "remove", fp}).out, "Removed.\n");
  EXPECT_NE(a.j8({"approver", "list"}).out.find("No approver keys"), std::string::npos);
}

}  // namespace

namespace {

// The owner's Z8 Idadar set-up through the daemon: its refusals, the
// presence it asks for, and the home it installs at once.
TEST_F(Account, DirectSetUp) {
  auto& cloud = computer("cloudy");
  cloud.start_daemon();
  auto refused = cloud.curl("POST", "/v1/account/direct/init", "{}");
  EXPECT_EQ(status_of(refused), "409");
  EXPECT_EQ(jq_raw(body_of(refused), ".message"),
            "this computer is set to R8 Aririre through the cloud (connect.json mode); Z8 Idadar is not on here");

  auto& m = direct_computer("mac");
  struct Case {
    std::string body, status, message;
  } cases[] = {
      {R"({"name":")" + std::string(65, 'n') + R"("})", "400", "invalid computer name"},
      {R"({"label":"x"})", "400", ""},
  };
  for (const auto& c : cases) {
    auto a = m.curl("POST", "/v1/account/direct/init", c.body);
    EXPECT_EQ(status_of(a), c.status) << c.body << a;
    if (!c.message.empty()) EXPECT_EQ(jq_raw(body_of(a), ".message"), c.message);
  }
  auto unknown = m.curl("POST", "/v1/account/direct/init", R"({"label":"x"})");
  EXPECT_NE(jq_raw(body_of(unknown), ".message").find("invalid JSON body: "), std::string::npos) << unknown;
  EXPECT_NE(jq_raw(body_of(unknown), ".message").find("`name`"), std::string::npos) << unknown;

  // The person says no: nothing is made.
  m.set_presence(false);
  auto no = m.j8({"direct", "init", "--name", "mac"});
  EXPECT_EQ(no.status.code, 1);
  EXPECT_FALSE(fs::exists(m.data() / "home" / "home.db"));
  EXPECT_FALSE(fs::exists(m.data() / "z8uze-state.json"));

  m.set_presence(true);
  auto made = m.j8({"direct", "init", "--name", "mac", "--json"});
  ASSERT_EQ(made.status.code, 0) << made.out << made.err;
  EXPECT_EQ(jq_json(made.out, "[.mode, .role, .name, (.fingerprint | length > 0)]"), R"(["direct","home","mac",true])");
  // The home is installed at once: the status says so without waiting.
  auto st = m.curl("GET", "/v1/account/status");
  EXPECT_EQ(jq_json(body_of(st), "[.signed_in, .role]"), R"([true,"home"])") << st;
  auto again = m.curl("POST", "/v1/account/direct/init", "{}");
  EXPECT_EQ(jq_raw(body_of(again), ".message"), "this computer already has an J8 account (see `j8 account status`)");
  auto out = m.curl("POST", "/v1/account/signout", "{}");
  EXPECT_EQ(status_of(out), "409");
  EXPECT_NE(jq_raw(body_of(out), ".message").find("this computer is the owner of the J8 account"), std::string::npos);
  auto audit = read_all(m.data() / "audit.log");
  EXPECT_NE(audit.find("account direct init"), std::string::npos);
}

// The owner's import into the single-owner account service with its
// "V8 Edizu" approver, the e-mail relink and the approver's routes; the
// stand-in checks every signature with PyNaCl.
TEST_F(Account, OwnerImportRelinkAndCloudApprover) {
  auto& m = direct_computer("mac");
  auto made = m.j8({"direct", "init", "--name", "mac", "--json"});
  ASSERT_EQ(made.status.code, 0) << made.out << made.err;
  const std::string root = jq_raw(made.out, ".device_id");
  const Env secret = {{"J8_OWNER_BOOTSTRAP", "owner-secret"}};

  // Refusals before anything is asked of the person (presence says no, so
  // a check that came after it would show the presence refusal instead).
  m.set_presence(false);
  struct Case {
    std::string path, body, status, message;
  } cases[] = {
      {"/v1/account/import", R"({"email":"no-at","bootstrap":"x"})", "400", "that does not look like an email address"},
      {"/v1/account/import", R"({"email":"a@b.c","bootstrap":"   "})", "400", "the owner bootstrap secret is missing"},
      {"/v1/account/import", R"({"email":"a@b.c","bootstrap":")" + std::string(1025, 's') + R"("})", "400",
       "the owner bootstrap secret is missing"},
      {"/v1/account/import/email", R"({"email":"a@b.c","bootstrap":"x"})", "409",
       "this account was not copied to the account service yet: run `j8 account import --email <address>` first"},
      {"/v1/account/cloud-approver/approve", R"({"bootstrap":"x"})", "409",
       "this account was not copied to the account service yet: `j8 account import` does this (and adds V8 Edizu "
       "itself)"},
      {"/v1/account/cloud-approver/revoke", "{}", "409",
       "this computer is not signed in to the account service yet (`j8 account signin --email <address>`), so there "
       "is nothing to revoke there"},
      {"/v1/account/sign-approval", R"({"device":"x","approval_id":"0123456789ab","decision":"maybe"})", "400",
       "decision must be \"approve\" or \"deny\""},
      {"/v1/account/sign-approval", R"({"device":"x","approval_id":"0123456789AB","decision":"deny"})", "400",
       "that is not an approval id"},
      {"/v1/account/sign-approval", R"({"device":")" + root + R"(","approval_id":"0123456789ab","decision":"deny"})",
       "400", "that is not another computer of this account"},
      {"/v1/account/sign-approval", R"({"device":"mac","approval_id":"0123456789ab","decision":"deny"})", "400",
       "that is not another computer of this account"},
  };
  for (const auto& c : cases) {
    auto a = m.curl("POST", c.path, c.body);
    EXPECT_EQ(status_of(a), c.status) << c.path << " " << a;
    EXPECT_EQ(jq_raw(body_of(a), ".message"), c.message) << c.path;
  }
  // A server we may not send the owner's documents to: refused before the prompt.
  const std::string config = read_all(m.data() / "connect.json");
  m.write_connect(jq_json(config, ".account_server = \"http://account.example.net\""));
  auto foreign = m.curl("POST", "/v1/account/import", R"({"email":"a@b.c","bootstrap":"x"})");
  EXPECT_EQ(jq_raw(body_of(foreign), ".message"),
            "the configured account server is not one of the J8 servers for this environment");
  m.write_connect(config);
  auto denied = m.j8({"account", "import", "--email", "me@example.com"}, "", secret);
  EXPECT_EQ(denied.status.code, 1);
  EXPECT_EQ(service_.control("/test/import"), "") << "nothing reached the service";
  m.set_presence(true);

  auto wrong = m.j8({"account", "import", "--email", "me@example.com", "--bootstrap-stdin"}, "not-it\n");
  EXPECT_NE(wrong.err.find("the owner bootstrap secret was refused by the account service"), std::string::npos)
      << wrong.err;

  // The import, then the Mac's own sign-in at the service with the e-mailed code.
  auto imported = m.j8({"account", "import", "--email", " Me@Example.com ", "--json"}, "246810\n", secret);
  ASSERT_EQ(imported.status.code, 0) << imported.out << imported.err;
  const std::string answer = imported.out.substr(0, imported.out.find("\n}\n") + 2);
  EXPECT_EQ(jq_json(answer, "[.imported, .devices, .email, .mode, .cloud_approver, .next, .epoch > 1]"),
            R"([true,2,"me@example.com","both",true,"signin_email",true])")
      << imported.out;
  EXPECT_EQ(jq_raw(answer, ".server"), service_.url.substr(7));
  const std::string lines = imported.out.substr(answer.size() + 1);
  EXPECT_EQ(events(lines), (std::vector<std::string>{"started", "code_needed", "signed_in"})) << imported.out;
  EXPECT_EQ(jq_json(lines.substr(lines.rfind('{')), "[.role, .device_id == \"" + root + "\", .computers]"),
            R"(["owner",true,2])");
  auto got = service_.control("/test/import");
  EXPECT_EQ(jq_json(got, "[.checks[]] | all"), "true") << got;
  EXPECT_EQ(jq_json(got, ".document | [.root == \"" + root + "\", (.delegations | length), .devices[1].name, .email]"),
            R"([true,1,"V8 Edizu","me@example.com"])")
      << got;
  EXPECT_EQ(jq_json(read_all(m.data() / "connect.json"), ".mode"), R"("both")");
  auto st = m.j8({"account", "status", "--json"});
  EXPECT_EQ(jq_json(st.out, "[.signed_in, .device_status, .role]"), R"([true,"approved","home"])") << st.out;
  auto twice = m.curl("POST", "/v1/account/import", R"({"email":"a@b.c","bootstrap":"owner-secret"})");
  EXPECT_EQ(jq_raw(body_of(twice), ".message"),
            "this computer already uses the cloud account (connect.json mode is not \"direct\"); an account is imported "
            "once");

  auto relinked = m.j8({"account", "fix-email", "--email", "new@example.com", "--json"}, "", secret);
  ASSERT_EQ(relinked.status.code, 0) << relinked.err;
  EXPECT_EQ(jq_json(relinked.out, "[.relinked, .email, .next]"), R"([true,"new@example.com","signin_email"])");
  EXPECT_EQ(jq_raw(service_.control("/test/import"), ".email"), "new@example.com");
  auto taken = m.j8({"account", "fix-email", "--email", "taken@example.com"}, "", secret);
  EXPECT_NE(taken.err.find("that address already belongs to another account on the account service"),
            std::string::npos)
      << taken.err;

  auto approved = m.j8({"account", "cloud-approver", "approve", "--json"}, "", secret);
  ASSERT_EQ(approved.status.code, 0) << approved.err;
  EXPECT_EQ(jq_json(approved.out, "[.approved, (.epoch | type), (.account_id | length)]"), R"([true,"number",22])");
  service_.control("/test/config", R"({"cloud_configured":false})");
  auto none = m.curl("POST", "/v1/account/cloud-approver/approve", R"({"bootstrap":"owner-secret"})");
  EXPECT_EQ(jq_raw(body_of(none), ".message"),
            "the account service has no V8 Edizu approver set up (its CLOUD_APPROVER_SEED secret is missing)");
  // A computer that enters the e-mailed code joins through V8 Edizu; revoking
  // the approver cuts it off.
  auto& mail = computer("mail");
  auto joined = mail.j8({"account", "signin", "--email", "me@example.com", "--json"}, "246810\n");
  ASSERT_EQ(joined.status.code, 0) << joined.out << joined.err;
  EXPECT_EQ(events(joined.out), (std::vector<std::string>{"started", "code_needed", "signed_in"}));
  auto revoke = m.j8({"account", "cloud-approver", "revoke", "--json"});
  ASSERT_EQ(revoke.status.code, 0) << revoke.out << revoke.err;
  EXPECT_EQ(jq_json(revoke.out, "[.revoked, .cut_off]"), "[true,1]");
  auto again = m.curl("POST", "/v1/account/cloud-approver/revoke", "{}");
  EXPECT_EQ(status_of(again), "404") << again;
  EXPECT_EQ(jq_raw(body_of(again), ".message"),
            "V8 Edizu is not an approved computer of this account (never added, or already revoked)");

  for (const auto& text : {m.log(), read_all(m.data() / "audit.log"), imported.err, approved.err}) {
    EXPECT_EQ(text.find("owner-secret"), std::string::npos);
  }
  EXPECT_NE(read_all(m.data() / "audit.log").find("account imported to the account service"), std::string::npos);
}

// Without an approver at the service the import goes on without one; a
// member of the account has nothing to import.
TEST_F(Account, ImportWithoutCloudApprover) {
  service_.control("/test/config", R"({"cloud_configured":false})");
  auto& m = direct_computer("mac");
  ASSERT_EQ(m.j8({"direct", "init", "--name", "mac"}).status.code, 0);
  auto imported = m.j8({"account", "import", "--email", "me@example.com", "--json"}, "",
                       {{"J8_OWNER_BOOTSTRAP", "owner-secret"}});
  ASSERT_EQ(imported.status.code, 0) << imported.err;
  const std::string answer = imported.out.substr(0, imported.out.find("\n}\n") + 2);
  EXPECT_EQ(jq_json(answer, "[.devices, .cloud_approver]"), "[1,false]");
  // No code typed: the import stands, and the Mac is told how to finish.
  EXPECT_NE(imported.err.find("The Mac's sign-in to the account service did not finish: "), std::string::npos)
      << imported.err;
  EXPECT_NE(imported.err.find("The import is done. Finish with `j8 account signin --email me@example.com`.\n"),
            std::string::npos);
  EXPECT_EQ(jq_json(service_.control("/test/import"), ".document | has(\"delegations\")"), "false");
}

}  // namespace

namespace {

// The session in the state file as a daemon or command finds it 20 seconds
// before its access token ends: the next authorised call refreshes it.
void make_access_token_stale(Computer& c) {
  const auto path = c.data() / "z8uze-state.json";
  const std::string stale = jq_json(read_all(path), ".session.access_exp = (now | floor) + 20");
  const auto next = c.data() / "z8uze-state.json.test";
  std::ofstream(next, std::ios::trunc) << stale;
  fs::permissions(next, fs::perms::owner_read | fs::perms::owner_write);
  fs::rename(next, path);
}

// Ends the daemon of `c` with SIGTERM, found by the port it listens on,
// and waits for it to go.
void stop_daemon(Computer& c) {
  const std::string url = c.url("");
  auto ss = run({"ss", "-Hltnp", "sport = :" + url.substr(url.rfind(':') + 1)});
  const auto at = ss.out.find("pid=");
  ASSERT_NE(at, std::string::npos) << ss.out << ss.err;
  const pid_t pid = std::stoi(ss.out.substr(at + 4));
  ASSERT_EQ(::kill(pid, SIGTERM), 0);
  for (int i = 0; i < 600; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line) || line.find(") Z ") != std::string::npos) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  FAIL() << "the daemon did not end";
}

// One answer of the owner's home store, read while no daemon holds it.
std::string home_store(Computer& c, const std::string& sql) {
  auto r = run({"sqlite3", "file:" + (c.data() / "home" / "home.db").string() + "?mode=ro", sql});
  EXPECT_TRUE(r.status.success()) << r.err;
  auto out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Requests that find the access token stale at the same moment: the daemon
// refreshes once and every request, later ones and the daemon's own timer
// go on with the new session. A second refresh of the replaced token would
// make the owner's home revoke the session for good.
TEST_F(Account, RequestsAtTheRefreshMomentKeepTheSession) {
  auto& m = direct_computer("mac");
  ASSERT_EQ(m.j8({"direct", "init", "--name", "mac"}).status.code, 0);
  stop_daemon(m);
  struct Case {
    const char* name;
    int calls;
    int apart_ms;
    bool at_start;  // the daemon starts with the stale token: its own timer refreshes too
  } cases[] = {
      {"two requests at once", 2, 0, false},
      {"eight requests at once", 8, 0, false},
      {"a daemon started with a stale token, two requests and its own timer", 2, 150, true},
  };
  auto refresh_token = [&] { return jq_raw(read_all(m.data() / "z8uze-state.json"), ".session.refresh_token"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = refresh_token();
    if (c.at_start) make_access_token_stale(m);
    m.start_daemon();
    // The home answers once the layer is up.
    std::string state;
    for (int i = 0; i < 600 && state != "up"; ++i) {
      state = jq_raw(body_of(m.curl("GET", "/v1/connect")), ".state");
      if (state != "up") std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_EQ(state, "up") << m.log();
    if (!c.at_start) {
      EXPECT_EQ(status_of(m.curl("GET", "/v1/account/devices")), "200");
      make_access_token_stale(m);
    }
    std::vector<std::string> answers(c.calls);
    std::vector<std::thread> callers;
    for (int i = 0; i < c.calls; ++i) {
      callers.emplace_back([&, i] { answers[i] = m.curl("GET", "/v1/account/devices"); });
      std::this_thread::sleep_for(std::chrono::milliseconds(c.apart_ms));
    }
    for (auto& t : callers) t.join();
    for (const auto& a : answers) EXPECT_EQ(status_of(a), "200") << a;
    // The layer's device list comes every 30 s on the home network.
    if (c.at_start) std::this_thread::sleep_for(std::chrono::seconds(40));

    auto after = m.j8({"account", "devices", "--json"});
    EXPECT_EQ(after.status.code, 0) << after.out << after.err;
    EXPECT_EQ(jq_json(after.out, "[.devices[] | .name]"), R"(["mac"])") << after.out;
    auto waiting = m.curl("GET", "/v1/account/pending");
    EXPECT_EQ(status_of(waiting), "200") << waiting << m.log();
    stop_daemon(m);
    EXPECT_NE(refresh_token(), before);  // the session was refreshed
    EXPECT_EQ(home_store(m, "SELECT COUNT(*) FROM audit WHERE kind='refresh_reuse_detected'"), "0");
    EXPECT_EQ(home_store(m, "SELECT COUNT(*) FROM sessions WHERE revoked=1"), "0");
  }
}

// A command and the daemon refreshing one computer's session at once: a
// joining computer waits in `j8 account join --wait` while its daemon is
// asked too, with access tokens that are stale as soon as they are given.
TEST_F(Account, ACommandAndItsDaemonRefreshingTogetherKeepTheSession) {
  auto& a = owner();
  const std::string code = invite(a, "laptop");
  service_.control("/test/config", R"({"access_ttl":0,"refresh_delay":0.2})");
  auto& b = computer("laptop");
  b.start_daemon();
  CaptureResult joined;
  std::atomic<bool> done = false;
  std::thread waiting([&] {
    joined = b.j8({"account", "join", "--wait", "--name", "laptop"}, "", {{"J8_JOIN_CODE", code}});
    done = true;
  });
  // The join's state is written before the command waits.
  std::string check;
  for (int i = 0; i < 300 && check.size() != 4 && !done; ++i) {
    check = jq_raw(b.j8({"account", "status", "--json"}).out, ".join_check // \"\"");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (check.size() != 4) {
    waiting.join();
    FAIL() << joined.out << joined.err;
  }
  // Several of the command's two-second looks, each with the daemon's.
  for (int i = 0; i < 12 && !done; ++i) {
    b.curl("GET", "/v1/account/devices");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
  }
  const std::string id = device_id(b);
  auto approved = a.curl("POST", "/v1/account/pending/" + id + "/approve", R"({"confirm":")" + check + R"("})");
  EXPECT_EQ(status_of(approved), "200") << approved;
  waiting.join();
  EXPECT_EQ(joined.status.code, 0) << joined.out << joined.err;
  EXPECT_NE(joined.out.find("Approved."), std::string::npos) << joined.out;

  auto list = b.curl("GET", "/v1/account/devices");
  EXPECT_EQ(status_of(list), "200") << list;
  EXPECT_EQ(jq_json(body_of(list), "[.devices[] | .name] | sort"), R"(["laptop","owner"])") << list;
  EXPECT_EQ(jq_json(service_.control("/test/live"), ".reuse_detected"), "0");
}

// A computer that signed in with a passkey waits for an approval with its
// pairing code. The code is a secret between it and the person: the
// refusal that names it reaches the person, never the daemon's log or its
// audit record.
TEST_F(Account, ThePairingCodeStaysInTheAnswer) {
  owner();
  auto& d = computer("phone");
  d.start_daemon();
  auto signin = d.j8({"account", "signin", "--no-open"});
  ASSERT_EQ(signin.status.code, 0) << signin.out << signin.err;
  const std::string pairing = jq_raw(d.j8({"account", "status", "--json"}).out, ".pairing_code");
  ASSERT_EQ(pairing.size(), 19u);
  std::string bare = pairing;
  std::erase(bare, '-');

  auto answer = d.curl("GET", "/v1/account/devices");
  EXPECT_EQ(status_of(answer), "403") << answer;
  EXPECT_EQ(jq_raw(body_of(answer), ".message"),
            "account root not pinned yet: type this device's pairing code " + pairing + " on an approved device");
  auto listed = d.j8({"account", "devices"});
  EXPECT_EQ(listed.status.code, 1);
  EXPECT_NE(listed.err.find(pairing), std::string::npos) << listed.err;

  const std::string log = d.log();
  const std::string audit = read_all(d.data() / "audit.log");
  EXPECT_NE(audit.find("type this device's pairing code (`j8 account status` shows it) on an approved device"),
            std::string::npos)
      << audit;
  for (const auto& text : {log, audit}) {
    EXPECT_EQ(text.find(pairing), std::string::npos) << text;
    EXPECT_EQ(text.find(bare), std::string::npos) << text;
  }
}

namespace hn = j8::e2e::home;

class AccountOnHomeNetwork : public hn::HomeNetworkTest {
 protected:
  AccountOnHomeNetwork() : hn::HomeNetworkTest("acct", false) {}
};

// A computer that asks to join over the home network is shown to the owner
// with the address it asked from (the member's end of the home network),
// in the pending list and in the sentence the approval confirms and audits.
TEST_F(AccountOnHomeNetwork, AJoinShowsTheAddressItCameFrom) {
  owner_->start();
  auto init = owner_->j8({"direct", "init", "--name", "owner"});
  ASSERT_EQ(init.status.code, 0) << init.out << init.err << owner_->log();
  member_->start();
  auto made = owner_->api("POST", "/v1/account/invite", R"({"name":"laptop"})");
  ASSERT_EQ(made.status, "200") << made.body << owner_->log();
  auto joined = member_->j8({"account", "join", "--code-stdin", "--name", "laptop"}, hn::jq(made.body, ".join_code") + "\n");
  ASSERT_EQ(joined.status.code, 0) << joined.out << joined.err << member_->log() << owner_->log();
  auto status = member_->j8({"account", "status", "--json"});
  const std::string id = hn::jq(status.out, ".device_id");

  auto pending = owner_->api("GET", "/v1/account/pending");
  EXPECT_EQ(hn::jq(pending.body, ".pending[] | select(.id == \"" + id + "\") | [.requested_from.ip, .lan_ip] | @csv"),
            R"("192.168.77.2","192.168.77.2")")
      << pending.body;
  auto approved = owner_->api("POST", "/v1/account/pending/" + id + "/approve",
                              R"({"confirm":")" + hn::jq(status.out, ".join_check") + R"("})");
  EXPECT_EQ(approved.status, "200") << approved.body << owner_->log();
  const std::string audit = hn::slurp(owner_->data() / "audit.log");
  EXPECT_NE(audit.find("It asked to join from 192.168.77.2 on your home network."), std::string::npos) << audit;
  EXPECT_EQ(audit.find("198.18."), std::string::npos) << audit;
}

}  // namespace

#include "j8/daemon/approvals/admin.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "base/crypto/ed25519.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/audit/verify.hpp"
#include "j8/daemon/http/router.hpp"
#include "base/http/server.hpp"

namespace j8::daemon::approvals {
namespace {

namespace asio = boost::asio;

std::string run_trimmed(const std::string& cmd) {
  std::string out;
  if (FILE* f = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, f)) out.append(buf, n);
    ::pclose(f);
  }
  return out;
}

// The admin routes behind a server on 127.0.0.1, with a gate that makes every
// caller the local one, talked to with curl.
class AdminHttp : public testing::Test {
 protected:
  void SetUp() override {
    svc_ = std::make_shared<AdminServices>();
    svc_->queue = std::make_shared<ApprovalQueue>();
    svc_->kill = KillSwitch::load(dir_ / "state" / "state.json");
    svc_->audit = audit::AuditLog::open(dir_ / "audit.log", audit::kAuditMaxBytes);
    svc_->clear_grants = [this] { ++grants_cleared_; };
    auto key = std::make_shared<security::StateIntegrity>();
    key->created = true;
    key->key.fill(7);
    svc_->policy = security::PolicyStore::load(dir_ / "policy.json", key);
    svc_->approvers = security::ApproverKeys::open(dir_ / "approvers.json", key);
    svc_->bindings = std::make_shared<CallerBindings>(dir_ / "caller-ids.json");
    svc_->joined_computers = [] { return std::vector<std::pair<std::string, std::string>>{{"Desk.", "n9"}, {"old", ""}}; };
    auto router = std::make_shared<http::Router>();
    router->set_gate([](http::Request& req, const http::RouteEntry*, const http::Next& next) -> asio::awaitable<http::Response> {
      state::Caller c;
      c.node = "me";
      c.label = "me";
      c.is_local = true;
      c.via = state::CallerVia::local;
      c.ip = *IpAddress::parse("127.0.0.1");
      req.extensions.insert(c);
      http::Response r = co_await next(req);
      if (const auto* note = r.extensions.get<http::AuditNote>()) r.headers.set("x-audit-note", note->text);
      co_return r;
    });
    bind_admin_routes(*router, svc_);
    server_ = std::make_unique<http::Server>(io_.get_executor(), [router](http::Request& r) { return router->handle(r); });
    port_ = server_->listen("127.0.0.1", 0);
    asio::co_spawn(io_, server_->run(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  void TearDown() override {
    server_->stop();
    thread_.join();
  }

  // "<status> <body>" with the audit note after a tab.
  std::string call(const std::string& method, const std::string& path, const std::string& body = "") {
    std::string cmd = "curl -s -X " + method + " -o - -w '\\n%{http_code}' -D " + (dir_ / "h").string() +
                      " http://127.0.0.1:" + std::to_string(port_) + path;
    if (!body.empty()) cmd += " -H 'content-type: application/json' --data-raw '" + body + "'";
    if (body.empty() && method != "GET") cmd += " -H 'content-type: application/json' --data-raw '{}'";
    std::string out = run_trimmed(cmd);
    auto nl = out.rfind('\n');
    return out.substr(nl + 1) + " " + out.substr(0, nl);
  }
  std::string note() {
    std::ifstream in(dir_ / "h");
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("x-audit-note: ")) return line.substr(14, line.size() - 15);
    }
    return "";
  }

  j8::fs::test::TempDir temp_;
  const std::filesystem::path dir_ = temp_.path();
  std::shared_ptr<AdminServices> svc_;
  asio::io_context io_;
  std::unique_ptr<http::Server> server_;
  std::uint16_t port_ = 0;
  std::thread thread_;
  int grants_cleared_ = 0;
};

TEST_F(AdminHttp, KillSwitchEngageReleaseAndBadBodies) {
  EXPECT_EQ(call("POST", "/v1/kill", "[true]"), R"(200 {"engaged":true})");
  EXPECT_EQ(note(), "kill switch engaged=true");
  EXPECT_EQ(grants_cleared_, 1);
  EXPECT_TRUE(KillSwitch::load(dir_ / "state" / "state.json")->engaged());
  for (std::string bad : {R"({"engaged":"true"})", "{}", R"({"engaged":true,"engaged":false})"}) {
    EXPECT_TRUE(call("POST", "/v1/kill", bad).starts_with("400 ")) << bad;
  }
  EXPECT_EQ(call("POST", "/v1/kill", R"({"engaged":false})"), R"(200 {"engaged":false})");
  EXPECT_FALSE(KillSwitch::load(dir_ / "state" / "state.json")->engaged());
  // The release wrote its intent record; releasing again writes none.
  EXPECT_EQ(call("POST", "/v1/kill", R"({"engaged":false})"), R"(200 {"engaged":false})");
  auto records = audit::read_recent_records(dir_ / "audit.log", 10, std::nullopt);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].decision, "intent");
  EXPECT_EQ(records[0].args, "kill switch release");
}

// state.json made a folder: the state-file write fails, even for root.
TEST_F(AdminHttp, KillSwitchWriteFailureIsNeverASuccess) {
  call("POST", "/v1/kill", R"({"engaged":true})");
  const auto file = dir_ / "state" / "state.json";
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "blocker");
  // A release that cannot be written does not happen.
  std::string r = call("POST", "/v1/kill", R"({"engaged":false})");
  EXPECT_TRUE(r.starts_with("500 ")) << r;
  EXPECT_NE(r.find("could not persist the kill switch state: "), std::string::npos) << r;
  EXPECT_TRUE(svc_->kill->engaged());
  // An engage holds in memory and raises the notice, but is answered as the
  // failure it is: it would not survive a restart.
  std::uint64_t before = svc_->kill->changes();
  r = call("POST", "/v1/kill", R"({"engaged":true})");
  EXPECT_TRUE(r.starts_with("500 ")) << r;
  EXPECT_TRUE(svc_->kill->engaged());
  EXPECT_EQ(svc_->kill->changes(), before + 1);
}

TEST_F(AdminHttp, AuditQueries) {
  for (int i = 0; i < 3; ++i) call("POST", "/v1/kill", R"({"engaged":true})"), call("POST", "/v1/kill", R"({"engaged":false})");
  struct Case {
    std::string query;
    std::string status;
    std::string text;  // a part of the body
  };
  std::vector<Case> cases = {
      {"", "200", "\"decision\":\"intent\""},
      {"?limit=0", "400", "limit must be 1..=1000"},
      {"?limit=1001", "400", "limit must be 1..=1000"},
      {"?limit=-1", "400", "invalid query string: "},
      {"?limit=1000", "200", "["},
      {"?since=2025-06-01", "400", "since must be an RFC 3339 timestamp: "},
      {"?since=2025-06-01T14:00:00+02:00", "400", "since must be an RFC 3339 timestamp: "},
      {"?since=2999-01-01T00:00:00%2B02:00", "200", "[]"},
  };
  for (const auto& c : cases) {
    std::string r = call("GET", "/v1/audit" + c.query);
    EXPECT_EQ(r.substr(0, 3), c.status) << c.query << ": " << r;
    EXPECT_NE(r.find(c.text), std::string::npos) << c.query << ": " << r;
  }
  call("GET", "/v1/audit?limit=2");
  EXPECT_EQ(note(), "limit=2 returned=2");
  EXPECT_TRUE(audit::verify_chain(dir_ / "audit.log").problems.empty());
}

TEST_F(AdminHttp, LocalDecisionsReachTheWaiter) {
  std::optional<ApprovalOutcome> outcome;
  asio::co_spawn(io_, [](std::shared_ptr<ApprovalQueue> q, std::optional<ApprovalOutcome>& o) -> asio::awaitable<void> {
    ApprovalRequest r;
    r.caller = "laptop";
    r.caller_key = "laptop";
    r.requester_kind = "tailnet";
    r.scope = http::Scope::run;
    r.summary = "run `ls`";
    o = co_await q->request(r);
  }(svc_->queue, outcome), asio::detached);
  while (svc_->queue->list().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string id = svc_->queue->list().front().id;
  std::string list = call("GET", "/v1/approvals");
  EXPECT_NE(list.find("run `ls`"), std::string::npos) << list;
  EXPECT_EQ(note(), "pending=1");
  EXPECT_TRUE(call("POST", "/v1/approvals/" + id, R"({"decision":"maybe"})").starts_with(
      R"x(400 {"error":"bad_request","message":"decision must be \"approve\" or \"deny\" (got \"maybe\")")x"));
  EXPECT_EQ(call("POST", "/v1/approvals/" + id, R"({"decision":"approve","remember":true})"),
            "200 {\"ok\":true,\"id\":\"" + id + "\",\"decision\":\"approve\",\"remembered\":true}");
  EXPECT_EQ(note(), "approve approval " + id + " for laptop scope=run remember=true by me (local)");
  while (!svc_->queue->list().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  std::string again = call("POST", "/v1/approvals/" + id, R"({"decision":"deny"})");
  EXPECT_TRUE(again.starts_with("404 ")) << again;
  EXPECT_NE(again.find("it may have expired or been decided"), std::string::npos);
}

std::vector<audit::AuditRecord> intents(const std::filesystem::path& log) {
  auto all = audit::read_recent_records(log, 100, std::nullopt);
  std::erase_if(all, [](const auto& r) { return r.decision != "intent"; });
  return all;  // newest first
}

TEST_F(AdminHttp, PolicyReadAndReplace) {
  const std::string builtin =
      R"({"version":2,"default":{"view":"allow","observe":"ask","files":"ask","files_write":"ask","run":"ask",)"
      R"("control":"ask","agents":"ask","admin":"local-only"},"callers":{},"approval_timeout_s":120})";
  EXPECT_EQ(call("GET", "/v1/policy"), "200 " + builtin);
  EXPECT_EQ(note(), "policy");
  // A stale binding, rebuilt from the joined computers after the change.
  svc_->bindings->overrides_suspended("laptop", "n1", true);
  EXPECT_EQ(call("PUT", "/v1/policy", "{}"), "200 " + builtin);
  EXPECT_EQ(note(), "policy updated");
  EXPECT_FALSE(svc_->bindings->bound_node("laptop"));
  EXPECT_EQ(svc_->bindings->bound_node("desk"), "n9");
  EXPECT_FALSE(svc_->bindings->bound_node("old"));

  std::string r = call("PUT", "/v1/policy", R"({"default":{"files":"allow"},"callers":{"Laptop.":{"run":"allow"}}})");
  EXPECT_NE(r.find(R"("files":"allow")"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("callers":{"laptop":{"run":"allow"}})"), std::string::npos) << r;
  EXPECT_NE(r.find(R"("run":"ask")"), std::string::npos) << r;
  EXPECT_EQ(intents(dir_ / "audit.log").front().args,
            R"(policy update PolicyUpdate { default: Some({Files: Allow}), callers: Some({"Laptop.": {Run: Allow}}), )"
            R"(approval_timeout_s: None })");

  struct Case {
    std::string body;
    std::string answer;  // the start of the answer
    bool intent;         // an intent record was written first
  };
  const std::vector<Case> cases = {
      {R"({"approval_timeout_s":0})", R"(400 {"error":"bad_request","message":"approval_timeout_s must be 1..=900")", true},
      {R"({"approval_timeout_s":901})", R"(400 {"error":"bad_request","message":"approval_timeout_s must be 1..=900")", true},
      {R"({"default":{"admin":"ask"}})", R"(400 {"error":"bad_request","message":"`ask` is not valid for the admin scope)", true},
      {R"({"callers":{},"callers":{}})", R"(400 {"error":"bad_request","message":"invalid JSON body: )", false},
      {R"([1])", R"(400 {"error":"bad_request","message":"invalid JSON body: )", false},
  };
  for (const auto& c : cases) {
    std::size_t before = intents(dir_ / "audit.log").size();
    std::string answer = call("PUT", "/v1/policy", c.body);
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.body << ": " << answer;
    EXPECT_EQ(intents(dir_ / "audit.log").size(), before + (c.intent ? 1 : 0)) << c.body;
  }
  // The refused changes left the last saved policy in force, also on disk.
  EXPECT_EQ(security::PolicyStore::load(dir_ / "policy.json", nullptr)->current().callers.count("laptop"), 1u);
  EXPECT_TRUE(audit::verify_chain(dir_ / "audit.log").problems.empty());
}

std::string new_pubkey() { return crypto::base64_encode(crypto::ed25519_generate().public_key); }

TEST_F(AdminHttp, ApproverKeysAddListRemove) {
  EXPECT_EQ(call("GET", "/v1/approvers"), "200 []");
  EXPECT_EQ(note(), "approvers=0");
  const std::string pub = new_pubkey();
  const std::string fp = key_fingerprint(pub);
  std::string added = call("POST", "/v1/approvers", R"({"pubkey":")" + pub + R"(\n","label":"  phone  "})");
  EXPECT_TRUE(added.starts_with(R"(200 {"fingerprint":")" + fp + R"(","pubkey":")" + pub + R"(","label":"phone","added_at":")"))
      << added;
  EXPECT_EQ(added.find("device_id"), std::string::npos);
  EXPECT_EQ(note(), "approver added " + fp + " \"phone\"");
  EXPECT_EQ(intents(dir_ / "audit.log").front().args, "approver add " + fp + " \"  phone  \"");
  // The same key again only takes the new label.
  std::string relabelled = call("POST", "/v1/approvers", R"({"pubkey":")" + pub + R"(","label":"tablet"})");
  EXPECT_EQ(relabelled.substr(relabelled.find("added_at")), added.substr(added.find("added_at")));
  EXPECT_NE(relabelled.find(R"("label":"tablet")"), std::string::npos);

  struct Case {
    std::string body;
    std::string answer;
    std::string intent_args;  // empty: no intent record
  };
  const std::vector<Case> cases = {
      {R"({"pubkey":"not base64!","label":"x"})", "400 ", "approver add invalid \"x\""},
      {R"({"pubkey":")" + crypto::base64_encode(crypto::Bytes(33, 1)) + R"(","label":"x"})",
       "400 {\"error\":\"bad_request\",\"message\":\"public key must be 32 bytes", "approver add"},
      {R"({"pubkey":")" + new_pubkey() + R"(","label":"a\tb"})", "400 ", "approver add"},
      {R"({"pubkey":")" + pub + R"("})", "400 {\"error\":\"bad_request\",\"message\":\"invalid JSON body: ", ""},
  };
  for (const auto& c : cases) {
    std::size_t before = intents(dir_ / "audit.log").size();
    std::string answer = call("POST", "/v1/approvers", c.body);
    EXPECT_TRUE(answer.starts_with(c.answer)) << c.body << ": " << answer;
    auto now = intents(dir_ / "audit.log");
    if (c.intent_args.empty()) {
      EXPECT_EQ(now.size(), before) << c.body;
    } else {
      ASSERT_EQ(now.size(), before + 1) << c.body;
      EXPECT_TRUE(now.front().args.starts_with(c.intent_args)) << now.front().args;
    }
  }
  // Sixteen keys at most; one of them may still be added again.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(call("POST", "/v1/approvers", R"({"pubkey":")" + new_pubkey() + R"(","label":"k"})").starts_with("200 "));
  }
  EXPECT_NE(call("POST", "/v1/approvers", R"({"pubkey":")" + new_pubkey() + R"(","label":"k"})")
                .find("at most 16 approver keys can be registered; remove one first"),
            std::string::npos);
  EXPECT_TRUE(call("POST", "/v1/approvers", R"({"pubkey":")" + pub + R"(","label":"tablet"})").starts_with("200 "));
  call("GET", "/v1/approvers");
  EXPECT_EQ(note(), "approvers=16");

  std::string missing = call("DELETE", "/v1/approvers/0011223344556677");
  EXPECT_EQ(missing, R"(404 {"error":"not_found","message":"no approver key with fingerprint \"0011223344556677\""})");
  EXPECT_EQ(intents(dir_ / "audit.log").front().args, "approver remove \"0011223344556677\"");
  EXPECT_EQ(intents(dir_ / "audit.log").front().endpoint, "/v1/approvers/{fingerprint}");
  // By the stored key itself, its slashes and pluses percent-encoded.
  std::string encoded;
  for (char ch : pub) encoded += ch == '/' ? "%2F" : ch == '+' ? "%2B" : ch == '=' ? "%3D" : std::string(1, ch);
  EXPECT_EQ(call("DELETE", "/v1/approvers/" + encoded), R"(200 {"ok":true})");
  EXPECT_EQ(note(), "approver removed " + pub);
  EXPECT_EQ(call("GET", "/v1/approvers").find(fp), std::string::npos);
}

}  // namespace
}  // namespace j8::daemon::approvals

// The request gate for requests from other devices of the account, end to
// end through the gate with a roster built here: who gets in, the Caller the
// handler sees, what the policy's scopes give a device that is never local,
// the relay's answer size limit, and the one audit record of each request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <boost/json/parse.hpp>

#include "base/async/async.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/audit/log.hpp"
#include "j8/daemon/road/gate.hpp"
#include "j8/daemon/road/guard.hpp"
#include "j8/daemon/road/road_state.hpp"
#include "j8/daemon/security/policy.hpp"

namespace j8::daemon::core {
namespace {

namespace asio = boost::asio;
namespace stdfs = std::filesystem;
using state::Caller;
using state::CallerVia;

// Selects the marker put on the request, ConnectPeer or DirectPeer. The size limit on answers
// applies to the first alone.
enum class Via { connect, direct };

// One request, the scripted answer of its handler, and what must come out. The rows below fill the
// fields by position, so a new or moved field means changing every row.
struct Case {
  const char* name;
  Via via;
  std::string key;
  http::Method method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // What the handler answers, when it is reached.
  unsigned handler_status = 200;
  // Text rather than a number, so that a row can hold a length such as "2e6". When unset, the
  // answer's headers are left as they are.
  std::optional<std::string> content_length;
  // Attached to the handler's answer; the last row shows them taking the place of "ok" and "allow"
  // in the audit record.
  std::optional<std::string> note, decision_override;
  // Expected.
  unsigned status;
  // A scope of "-" means that the approval gate was not reached, either because of an earlier
  // refusal or because no route matched.
  std::string decision, scope, result;
  // Not derivable from the status: an answer over the size limit ends as 409 although its handler
  // has run.
  bool handler_runs;
};

const std::string kLaptop = "laptop-key";
const std::string kPhone = "phone-key";
const std::string kRevoked = "old-tablet-key";
const std::string kStranger = "stranger-key";

// Skips the label's prefix of eight characters and takes the first eight digits after it, the
// short form shown for a device.
std::string hex8(const std::string& key) { return state::connect_caller_label(key).substr(8, 8); }

// Reads one JSON object per line. A line that does not parse, or is not an object, throws and so
// fails the test.
std::vector<boost::json::object> records(const stdfs::path& p) {
  std::vector<boost::json::object> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) out.push_back(boost::json::parse(line).as_object());
  }
  return out;
}

// A missing or non-string field reads as empty, so the comparison fails with a readable message
// instead of an exception.
std::string str(const boost::json::object& o, std::string_view k) {
  const auto* v = o.if_contains(k);
  return v && v->is_string() ? std::string(v->as_string()) : std::string();
}

TEST(AccountDeviceGate, WholeGateForRosterDevices) {
  // The text for the audit record. The device itself gets a different sentence, which is checked
  // separately below.
  const std::string refused = "denied: this device is not an approved device of the account (any more)";
  // One byte over the limit of 1048576 that the row "exactly the limit" still passes with.
  const std::string bulk_cl = "1048577";
  const std::string bulk = "connect_bulk: " + std::string(kConnectBulkMessage);
  // Names the caller by the label made from its key, not by its roster name, because the gate
  // below hands `caller.node` to the policy.
  const std::string admin = "forbidden: scope `admin` is restricted to this machine (admin is local-only) for caller `" +
                            state::connect_caller_label(kLaptop) + "`";
  // The size rows belong together: 1048577 over connect turns a 200 into a 409, while the same
  // length passes over direct and on a 500 answer. The browser row with an unknown key fixes the
  // order of the checks: it ends as deny:browser, not deny:identity.
  Case cases[] = {
      {"approved over connect", Via::connect, kLaptop, http::Method::get, "/v1/info", {}, 200, "12", {}, {},
       200, "allow", "view", "ok", true},
      {"approved over direct", Via::direct, kPhone, http::Method::get, "/v1/info?x=1", {}, 200, {}, {}, {},
       200, "allow", "view", "ok", true},
      {"revoked device", Via::connect, kRevoked, http::Method::get, "/v1/info", {}, 200, {}, {}, {},
       403, "deny:identity", "-", refused, false},
      {"device the roster never knew", Via::direct, kStranger, http::Method::get, "/v1/info", {}, 200, {}, {}, {},
       403, "deny:identity", "-", refused, false},
      {"origin header", Via::connect, kLaptop, http::Method::get, "/v1/info", {{"Origin", "https://evil.example"}},
       200, {}, {}, {}, 403, "deny:browser", "-", "denied: requests made by web pages are refused (Origin header present)",
       false},
      {"sec-fetch header", Via::direct, kPhone, http::Method::get, "/v1/info", {{"Sec-Fetch-Site", "cross-site"}},
       200, {}, {}, {}, 403, "deny:browser", "-",
       "denied: requests made by web browsers are refused (sec-fetch-site header present)", false},
      {"browser headers from an unknown device", Via::connect, kStranger, http::Method::get, "/v1/info",
       {{"Origin", "x"}}, 200, {}, {}, {}, 403, "deny:browser", "-",
       "denied: requests made by web pages are refused (Origin header present)", false},
      // No Host check for account devices.
      {"foreign host", Via::connect, kLaptop, http::Method::get, "/v1/info", {{"Host", "evil.example"}}, 200, {},
       {}, {}, 200, "allow", "view", "ok", true},
      {"unrouted path", Via::connect, kLaptop, http::Method::get, "/v1/nothing", {}, 404, {}, {}, {}, 404, "n/a", "-",
       "status 404", true},
      // Scopes: the default policy, for a caller that is never on this machine.
      {"observe asks", Via::connect, kLaptop, http::Method::get, "/v1/displays", {}, 200, {}, {}, {}, 403,
       "ask:denied", "observe", "approval_denied: denied by the person", false},
      {"run asks", Via::direct, kPhone, http::Method::post, "/v1/run", {}, 200, {}, {}, {}, 403, "ask:denied", "run",
       "approval_denied: denied by the person", false},
      {"admin is local-only", Via::connect, kLaptop, http::Method::get, "/v1/account/status", {}, 200, {}, {}, {}, 403,
       "deny:policy", "admin", admin, false},
      // The relay's size limit on successful answers.
      {"over the relay limit", Via::connect, kLaptop, http::Method::get, "/v1/info", {}, 200, bulk_cl, {}, {}, 409,
       "deny:connect-bulk", "view", bulk, true},
      {"over the limit with a plus", Via::connect, kLaptop, http::Method::get, "/v1/info", {}, 206, "+2000000", {},
       {}, 409, "deny:connect-bulk", "view", bulk, true},
      {"exactly the limit", Via::connect, kLaptop, http::Method::get, "/v1/info", {}, 200, "1048576", {}, {}, 200,
       "allow", "view", "ok", true},
      {"over the limit over direct", Via::direct, kPhone, http::Method::get, "/v1/info", {}, 200, bulk_cl, {}, {},
       200, "allow", "view", "ok", true},
      {"over the limit on an error answer", Via::connect, kLaptop, http::Method::get, "/v1/info", {}, 500, bulk_cl,
       {}, {}, 500, "allow", "view", "status 500", true},
      // A length the one strict reading refuses ("+", "2e6") cannot pass the
      // cap as small: it is refused like a large one.
      {"length that is no number", Via::connect, kLaptop, http::Method::get, "/v1/info", {}, 200, "2e6", {}, {}, 409,
       "deny:connect-bulk", "view", bulk, true},
      {"handler's note and decision", Via::connect, kLaptop, http::Method::get, "/v1/info", {}, 200, {}, "noted",
       "allow:joined", 200, "allow:joined", "view", "noted", true},
  };

  // The blanks and the line break around the first name make the label's clean-up part of the
  // test.
  const std::map<std::string, std::string> roster = {{kLaptop, "  Ann's laptop\n"}, {kPhone, "phone"}};
  const std::set<std::string> revoked = {kRevoked};
  // Each row has its own directory, runtime and state, which is why the log can be expected to
  // hold exactly one record at the end.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    j8::fs::test::TempDir temp;
    const stdfs::path& dir = temp.path();
    async::Runtime rt;

    // `tailnet` stays null and no owner is set, so these requests have to be identified by their
    // marker and the roster alone.
    auto st = std::make_shared<state::RoadState>();
    st->node_name = "desk";
    st->audit = audit::AuditLog::open(dir / "audit.log", audit::kAuditMaxBytes);
    // A revoked key and a key that was never known give the same answer, none, so the gate cannot
    // tell them apart. The lambda refers to locals of this test, which outlive the gate's run.
    st->lookup_account_device = [&](std::string_view key) -> std::optional<std::string> {
      if (revoked.contains(std::string(key))) return std::nullopt;
      auto it = roster.find(std::string(key));
      if (it == roster.end()) return std::nullopt;
      return it->second;
    };
    std::vector<Caller> asked;
    security::Policy policy = security::Policy::defaults();
    // Applies the real default policy but answers every request for approval with no. The two
    // kinds of error thrown here become the decisions "deny:policy" and "ask:denied" in the
    // record.
    st->approval_gate = [&](const Caller& caller, const http::RouteEntry& route,
                            const GuardFacts&) -> asio::awaitable<std::string> {
      // Noted before the policy is asked, so that refused callers are counted too.
      asked.push_back(caller);
      auto d = policy.scope_refusal(caller.node, route.scope, caller.is_local);
      if (auto* no = std::get_if<security::ScopeRefused>(&d)) throw ApiError::forbidden(no->text);
      // Whoever is asked says no.
      if (std::holds_alternative<security::ScopeNeedsApproval>(d)) throw ApiError::approval_denied("denied by the person");
      co_return "allow";
    };

    http::Request req;
    req.method = c.method;
    req.method_name = c.method == http::Method::post ? "POST" : "GET";
    req.target = c.target;
    for (const auto& [n, v] : c.headers) req.headers.add(n, v);
    if (c.method == http::Method::post) {
      req.headers.add("Content-Type", "application/json");
      req.set_body(R"({"cmd":"true","args":[]})");
    }
    if (c.via == Via::connect) {
      req.extensions.insert(connect::ConnectPeer{c.key});
    } else {
      req.extensions.insert(connect::DirectPeer{c.key});
    }
    // Even a socket address beside the marker does not make the request a TCP one.
    req.extensions.insert(http::PeerAddress{"127.0.0.1", 5555, "127.0.0.1", 7313});

    // Stays empty unless the handler runs and finds a Caller on the request, so it proves both at
    // once.
    std::optional<Caller> handled;
    http::Next next = [&](http::Request& r) -> asio::awaitable<http::Response> {
      if (const auto* caller = r.extensions.get<Caller>()) handled = *caller;
      http::Response res = http::Response::text(c.handler_status, "body");
      // The body stays four bytes long whatever length is claimed here, so a 409 shows that the
      // gate goes by the header.
      if (c.content_length) res.headers.set("Content-Length", *c.content_length);
      if (c.note) res.extensions.insert(http::AuditNote{*c.note});
      if (c.decision_override) res.extensions.insert(AuditDecision{*c.decision_override});
      co_return res;
    };
    http::Gate gate = request_gate(st);
    // The closure is a temporary that lives until block_on returns, so the coroutine can use its
    // captured references throughout.
    http::Response res = rt.block_on([&]() -> asio::awaitable<http::Response> {
      co_return co_await gate(req, http::route_lookup(c.method, req.path()), next);
    }());

    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(handled.has_value(), c.handler_runs);
    // The handler's "body" must have been replaced by the error's code and message.
    if (c.status == 409) {
      EXPECT_NE(res.body.find("\"connect_bulk\""), std::string::npos) << res.body;
      EXPECT_NE(res.body.find(std::string(kConnectBulkMessage)), std::string::npos) << res.body;
    }
    // The device learns only that it is not allowed; the fuller reason stays in the audit record.
    if (c.result == refused) EXPECT_NE(res.body.find("this device is not allowed to use this machine"), std::string::npos);

    bool known = roster.contains(c.key) && !revoked.contains(c.key);
    // An unknown device has no roster name, so the record shows it by the first digits of its
    // key's label.
    std::string label = known ? state::device_caller_label(c.key, roster.at(c.key))
                              : "unknown device (" + hex8(c.key) + ")";
    std::string via = c.via == Via::connect ? "connect" : "direct";
    if (handled) {
      EXPECT_EQ(handled->via, c.via == Via::connect ? CallerVia::connect : CallerVia::direct);
      EXPECT_FALSE(handled->is_local);
      EXPECT_EQ(handled->label, label);
      EXPECT_EQ(handled->user, "j8-account");
      EXPECT_EQ(handled->id, "j8dev:" + c.key);
      EXPECT_EQ(handled->ip_text(), via);
    }
    for (const auto& a : asked) EXPECT_EQ(a.via, c.via == Via::connect ? CallerVia::connect : CallerVia::direct);
    // Ties the scope column to the gate: a scope is recorded exactly when approval was asked for,
    // even if the answer was a refusal.
    EXPECT_EQ(asked.empty(), c.scope == "-");

    auto recs = records(dir / "audit.log");
    // Must stop the test on a mismatch, since the next line reads the first record.
    ASSERT_EQ(recs.size(), 1u);
    const auto& r = recs[0];
    EXPECT_EQ(str(r, "caller_ip"), via);
    EXPECT_EQ(str(r, "route"), via);
    EXPECT_EQ(str(r, "caller_node"), state::connect_caller_label(c.key));
    EXPECT_EQ(str(r, "caller_user"), label);
    EXPECT_EQ(str(r, "scope"), c.scope);
    EXPECT_EQ(str(r, "decision"), c.decision);
    EXPECT_EQ(r.at("status").to_number<unsigned>(), c.status);
    EXPECT_EQ(str(r, "result"), c.result);
    // The query is recorded without its question mark.
    if (c.target == "/v1/info?x=1") EXPECT_EQ(str(r, "args"), "x=1");
  }
}

}  // namespace
}  // namespace j8::daemon::core

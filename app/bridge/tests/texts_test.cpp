// The bridge's pure rules, as tables: the proxied-call policy, labels, the
// device list reader, the approval checks and texts, the account allow-list
// readers, the sign-in address and code rules, presence wording, Base64
// refusals and the tailnet list.
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/bridge/account.hpp"
#include "app/bridge/approver.hpp"
#include "app/bridge/confirm.hpp"
#include "app/bridge/connect.hpp"
#include "app/bridge/daemon.hpp"
#include "app/bridge/login.hpp"
#include "app/bridge/presence.hpp"
#include "app/bridge/tailscale.hpp"
#include "app/bridge/ws.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/crypto/sha256.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/daemon/approvals/decisions.hpp"

namespace j8::app::bridge {
namespace {

namespace json = boost::json;
using K = PolicyOutcome::Kind;

// Runs f and hands back the text of the CommandError it throws, or an empty string when it returns
// normally. An exception of another type is not caught here, so it fails the test that called
// this.
template <class F>
std::string refusal_of(F&& f) {
  try {
    f();
  } catch (const CommandError& e) {
    return e.text();
  }
  return "";
}

// Body and raw text are set independently, so a case can carry the parsed JSON, the text, both or
// neither. The two may even disagree, which the kill switch cases below use.
DaemonReq req(std::string method, std::string path, std::optional<json::value> body = std::nullopt,
              std::optional<std::string> raw = std::nullopt) {
  DaemonReq r;
  r.ip = "local";
  r.method = std::move(method);
  r.path = std::move(path);
  r.body = std::move(body);
  r.raw = std::move(raw);
  return r;
}

TEST(BridgeRules, TheProxiedCallPolicyDecidesByMethodPathAndBody) {
  const std::string kill_details = "Commands, mouse and keyboard control, file changes and AI agents work again there.";
  // The action is the phrase that goes with a refusal or a confirmation; it is empty for a call
  // that is sent straight on.
  struct Case {
    DaemonReq r;
    K kind;
    std::string action;
  };
  // Rows come in near pairs that mark where a rule stops. The method's letter case and a query
  // after the path do not change the outcome, and /v1/accounts is not caught by the rule for
  // /v1/account. An approval decision passes only as the exact word "deny": "Deny", "approve" and
  // a missing body are all refused. The kill switch leans the other way: a missing or unreadable
  // body is sent, and just an explicit engaged=false asks first.
  const Case cases[] = {
      {req("GET", "/v1/approvers"), K::send, ""},
      {req("DELETE", "/v1/approvers/ab12"), K::refuse, "register or remove approver keys"},
      {req("post", "/v1/approvers"), K::refuse, "register or remove approver keys"},
      {req("PUT", "/v1/policy?x=1", json::object{}), K::confirm, "change what other devices may do"},
      {req("put", "/v1/policy"), K::confirm, "change what other devices may do"},
      {req("GET", "/v1/policy"), K::send, ""},
      {req("GET", "/v1/account"), K::refuse, "change the J8 account"},
      {req("GET", "/v1/account/status"), K::refuse, "change the J8 account"},
      {req("GET", "/v1/accounts"), K::send, ""},
      {req("POST", "/v1/accounts/import"), K::refuse, "write an account into the keyring"},
      {req("POST", "/v1/approvals/17", json::object{{"decision", "deny"}}), K::send, ""},
      {req("POST", "/v1/approvals/17", json::object{{"decision", "approve"}}), K::refuse, "approve a request"},
      {req("POST", "/v1/approvals/17", json::object{{"decision", "Deny"}}), K::refuse, "approve a request"},
      {req("POST", "/v1/approvals/17"), K::refuse, "approve a request"},
      {req("POST", "/v1/approvals/17", std::nullopt, "{\"decision\":\"deny\"}"), K::send, ""},
      {req("POST", "/v1/kill", json::object{{"engaged", true}}), K::send, ""},
      {req("POST", "/v1/kill"), K::send, ""},
      {req("POST", "/v1/kill", json::object{{"engaged", false}}), K::confirm, "turn off the kill switch"},
      // The raw text is what is sent, so it is what is judged.
      {req("POST", "/v1/kill", json::object{{"engaged", true}}, "{\"engaged\":false}"), K::confirm,
       "turn off the kill switch"},
      {req("POST", "/v1/kill", std::nullopt, "not json"), K::send, ""},
  };
  for (const auto& c : cases) {
    PolicyOutcome o = judge_daemon_call(c.r);
    EXPECT_EQ(o.kind, c.kind) << c.r.method << " " << c.r.path;
    EXPECT_EQ(o.action, c.action) << c.r.method << " " << c.r.path;
  }
  // Turning the switch off also has to explain its effect, so the details are compared here, apart
  // from the table, which covers kind and action alone.
  EXPECT_EQ(judge_daemon_call(req("POST", "/v1/kill", json::object{{"engaged", false}})).details, kill_details);
  // A policy preview of 1,000 bytes shows its first 900.
  std::string long_text(1000 - 2, 'a');
  // As JSON the string gains two quotes: 998 + 2 = 1000 bytes. The 900 shown are the opening quote
  // and 899 letters; the 100 left are 99 letters and the closing quote.
  PolicyOutcome p = judge_daemon_call(req("PUT", "/v1/policy", json::value(long_text)));
  EXPECT_EQ(p.details, "The settings J8 Remote will send:\n\"" + std::string(899, 'a') + "\u2026 [100 more bytes not shown]");
  // A body under the cut appears whole, as compact JSON and without the "not shown" marker.
  PolicyOutcome small = judge_daemon_call(req("PUT", "/v1/policy", json::object{{"a", 1}}));
  EXPECT_EQ(small.details, "The settings J8 Remote will send:\n{\"a\":1}");
}

TEST(BridgeRules, LabelsAreOneCleanLine) {
  struct Case {
    std::string in;
    std::size_t limit;
    std::string out;
  };
  const Case cases[] = {
      {"\t  Kitchen\u200b PC  \n", 48, "Kitchen PC"},
      {std::string(60, 'x'), 48, std::string(47, 'x') + "\u2026"},
      {std::string(48, 'x'), 48, std::string(48, 'x')},
      {"a\x01\x7f b\u00a0\u3000c", 48, "a b c"},
      {"\u202eevil\u2066", 48, "evil"},
      {std::string(46, 'x') + " yz", 48, std::string(46, 'x') + "\u2026"},
      {"", 48, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_label(c.in, c.limit), c.out) << c.in;
}

TEST(BridgeRules, TheDeviceListKeepsOnlyWhatItCanRead) {
  // An answer without a device array gives no list at all, which a caller can tell apart from a
  // list with no devices. The next check does the same for an object in the array's place.
  EXPECT_FALSE(parse_connect_devices(json::parse(R"({"self":{"id":"me"}})")));
  EXPECT_FALSE(parse_connect_devices(json::parse(R"({"devices":{}})")));
  // Six entries go in and four come out. The 65-character id and the id with a dot drop their
  // whole entry, while a bad value in another field costs that field alone.
  auto list = parse_connect_devices(json::parse(
      R"({"self":{"id":"","name":"Me"},"devices":[)"
      R"({"id":")" + std::string(65, 'a') + R"("},{"id":"a.b"},{"id":"abcdefghij","name":""},)"
      R"({"id":"k1","name":"Kit","os":"linux","policy_key":"pk","lan_address":"192.168.1.20","lan_seen_s_ago":42},)"
      R"({"id":"k2","os":7,"lan_address":"192.168.1.020","lan_seen_s_ago":-1},{"id":"k3","lan_seen_s_ago":1.5}]})"));
  ASSERT_TRUE(list);
  // An empty id for this computer is kept as an empty string and not turned into nullopt, so code
  // that compares ids has to expect it.
  EXPECT_EQ(list->self_id, std::optional<std::string>(""));
  EXPECT_EQ(list->self_name, std::optional<std::string>("Me"));
  ASSERT_EQ(list->devices.size(), 4u);
  // With an empty name the first eight characters of the id stand in: "abcdefghij" gives
  // "abcdefgh". The shorter id "k2" further down is used whole.
  EXPECT_EQ(list->devices[0].name, "abcdefgh");
  EXPECT_EQ(list->devices[1].name, "Kit");
  EXPECT_EQ(list->devices[1].lan_address, std::optional<std::string>("192.168.1.20"));
  EXPECT_EQ(list->devices[1].lan_seen_s_ago, std::optional<std::uint64_t>(42));
  EXPECT_EQ(list->devices[1].policy_key, std::optional<std::string>("pk"));
  EXPECT_EQ(list->devices[2].name, "k2");
  // The number 7 is not a string, so the system reads as empty and the device stays in the list.
  EXPECT_EQ(list->devices[2].os, "");
  // The last part, "020", has a leading zero, so the address is dropped although its numbers would
  // lie in a private range.
  EXPECT_FALSE(list->devices[2].lan_address);
  // The age has to be a whole number of zero or more: -1 here and 1.5 on the next device both read
  // as absent.
  EXPECT_FALSE(list->devices[2].lan_seen_s_ago);
  EXPECT_FALSE(list->devices[3].lan_seen_s_ago);
  struct Case {
    const char* in;
    bool kept;
  };
  const Case addresses[] = {{"192.168.1.20", true}, {"10.0.0.1", true},       {"172.16.0.1", true},
                            {"172.31.255.255", true}, {"172.32.0.1", false},  {"100.64.0.5", false},
                            {"8.8.8.8", false},       {"192.168.1.020", false}, {"192.168.1", false},
                            {"192.168.1.256", false}, {"192.168.1.2.3", false}, {"192.168..2", false}};
  for (const auto& c : addresses) EXPECT_EQ(parse_private_ipv4(c.in).has_value(), c.kept) << c.in;
}

// Builds a request that came over "connect" from the device "other". Tests that care about its
// origin overwrite the two requester fields afterwards; caller and scope are left at their
// defaults.
ApprovalItem item(std::string summary, std::string endpoint = "/v1/run", std::string detail = "") {
  ApprovalItem it;
  it.id = "r1";
  it.summary = std::move(summary);
  it.endpoint = std::move(endpoint);
  it.detail = std::move(detail);
  it.requester_kind = "connect";
  it.requester_device = "other";
  return it;
}

TEST(BridgeRules, RequestsFromAnotherComputerAreCheckedBeforeSigning) {
  // The answer must be an array: a lone object is not searched, even when its own id matches.
  EXPECT_FALSE(find_approval_item(json::parse(R"({"id":"r1"})"), "r1"));
  // The search steps over the number 1 and the entry with another id instead of giving up on them.
  // In the match, a scope of the wrong type reads as empty, while a missing requester device stays
  // nullopt.
  auto found = find_approval_item(json::parse(R"([1,{"id":"r0"},{"id":"r1","caller":"Laptop","scope":5}])"), "r1");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->caller, "Laptop");
  EXPECT_EQ(found->scope, "");
  EXPECT_FALSE(found->requester_device);

  const std::string hidden(kHiddenApprovalText);
  // At 77 bytes the placeholder is well under the length limits for summary and detail, so the
  // rows below that use it count as hidden and not as too long as well.
  EXPECT_EQ(hidden.size(), 77u);
  struct Case {
    ApprovalItem it;
    bool hidden, too_long;
  };
  // Hidden and too long are separate verdicts. A request is hidden when its endpoint is empty or
  // when its summary or detail is the placeholder; one readable field does not make up for a
  // hidden one. The longest summary accepted is 200 characters and the longest detail 300, and an
  // endpoint of 121 is over. In the last row the summary alone breaks the limit, whatever becomes
  // of the detail that repeats it.
  const Case cases[] = {
      {item("run ls"), false, false},
      {item("run ls", ""), true, false},
      {item(hidden, "/v1/run", "readable"), true, false},
      {item("x", "/v1/run", hidden), true, false},
      {item(std::string(200, 's')), false, false},
      {item(std::string(201, 's')), false, true},
      {item("s", std::string(121, 'e')), false, true},
      {item("s", "/v1/run", std::string(301, 'd')), false, true},
      {item("s", "/v1/run", std::string(300, 'd')), false, false},
      {item(std::string(5000, 'd'), "/v1/run", "  " + std::string(5000, 'd')), false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_text_hidden(c.it), c.hidden) << c.it.summary.substr(0, 20) << c.it.endpoint;
    EXPECT_EQ(approval_text_too_long(c.it), c.too_long) << c.it.summary.substr(0, 20) << c.it.endpoint;
  }
  struct Origin {
    std::string kind;
    std::optional<std::string> device;
    std::string endpoint;
    bool other;
  };
  // The endpoint can outweigh the device: /v1/code/abc and /v1/stream/pair count as another
  // device's request even when "me" sent them, but a bare /v1/code does not. A request with no
  // device named, or one that came over the tailnet, does not count, whatever its endpoint here.
  const Origin origins[] = {
      {"connect", "other", "/v1/files/put", true},      {"connect", "me", "/v1/files/put", false},
      {"connect", "me", "/v1/code/abc", true},          {"connect", "me", "/v1/code", false},
      {"connect", "me", "/v1/stream/pair", true},       {"connect", std::nullopt, "/v1/code/abc", false},
      {"tailnet", "other", "/v1/files/put", false},
  };
  for (const auto& o : origins) {
    ApprovalItem it = item("s", o.endpoint);
    it.requester_kind = o.kind;
    it.requester_device = o.device;
    EXPECT_EQ(approval_from_other_device(it, "me"), o.other) << o.kind << " " << o.endpoint;
  }
  struct Sign {
    unsigned status;
    const char* answer;
    std::string text;
  };
  // The error member of the answer is looked at before the status gives the wording. A plain 403
  // sends the user to the other computer, presence_required reads as a cancellation and hides the
  // message, and another code such as "forbidden" is passed through. A message loses its final
  // full stop, because it is put inside brackets, and its line break becomes a space. A 503 is
  // reported as the other computer being out of reach.
  const Sign signs[] = {
      {403, R"({"message":"not allowed."})",
       "approve_on_device: J8 on this computer would not sign it (not allowed). Decide it on Desk itself."},
      {500, "null", "http_500: J8 on this computer answered 500"},
      {403, R"({"error":"presence_required","message":"x"})",
       "cancelled: you did not confirm it on this computer, so nothing was approved"},
      {403, R"({"error":"forbidden"})", "forbidden: J8 on this computer answered 403"},
      {503, "null", "unreachable: J8 on this computer could not reach Desk"},
      {503, R"({"message":"gone\naway"})", "unreachable: gone away"},
  };
  for (const auto& s : signs) EXPECT_EQ(sign_error_text(s.status, json::parse(s.answer), "Desk"), s.text) << s.answer;
}

TEST(BridgeRules, TheVersionTwoStatementIsTheDaemons) {
  // Four fields are joined by three line breaks. The detail is empty here, so the hashed text ends
  // in a line break; leaving out the empty field would change the digest.
  std::string digest = client::request_digest("Laptop", "run", "/v1/run", "");
  EXPECT_EQ(digest, crypto::hex_encode(crypto::sha256(crypto::as_bytes(std::string_view("Laptop\nrun\n/v1/run\n")))));
  EXPECT_EQ(digest, daemon::approvals::hash_request_lines("Laptop", "run", "/v1/run", ""));
  // Client and daemon each build the signed text with code of their own, and a signature holds
  // only if both give the same bytes. The client takes a flag where the daemon takes the word, so
  // all four combinations are compared.
  for (bool approve : {true, false}) {
    for (bool remember : {true, false}) {
      EXPECT_EQ(client::approval_signed_text("100.64.0.7", "r1", approve, remember, 1700000000, digest),
                daemon::approvals::signed_text_v2("100.64.0.7", "r1", approve ? "approve" : "deny", remember,
                                                  1700000000, digest));
    }
  }
  // A literal pins the layout itself: the comparison above would still pass if both sides changed
  // in the same way.
  EXPECT_EQ(client::approval_signed_text("100.64.0.7", "r1", false, false, 1700000000, digest),
            "j8-approval-v2|100.64.0.7|r1|deny|false|1700000000|" + digest);
}

TEST(BridgeRules, DialogAndPresenceWording) {
  // The scope "run" becomes "run commands", the summary gets a capital first letter, and the
  // remember flag adds the paragraph about later requests.
  auto [title, message] = approval_dialog_text("Laptop", "run", "this PC", "run git status", true);
  EXPECT_EQ(title, "Allow Laptop to run commands on this PC?");
  EXPECT_EQ(message, "Run git status\n\nFrom now on, Laptop can run commands on this PC without asking.");
  // Each fallback at once: no caller gives "another device", the capitalised "Run" is not a known
  // scope and gives "do this", and an empty summary leaves out its paragraph, blank line included.
  auto [t2, m2] = approval_dialog_text("", "Run", "desk", "", false);
  EXPECT_EQ(t2, "Allow another device to do this on desk?");
  EXPECT_EQ(m2, "Only this request is allowed.");
  struct Case {
    std::string in, out;
  };
  // Closing full stops and question marks are stripped and one full stop is put back, so the
  // sentence does not end in two. An ellipsis stays and gets no full stop after it. In the last
  // row the wide space and then ".?." go, but the space before them is not trimmed again, which
  // leaves "go .".
  const Case reasons[] = {
      {"approve it.", "J8 Remote wants to approve it."},
      {"approve it?? ", "J8 Remote wants to approve it."},
      {"wait\u2026", "J8 Remote wants to wait\u2026"},
      {"go .?.\u3000", "J8 Remote wants to go ."},
  };
  for (const auto& c : reasons) EXPECT_EQ(presence_reason(c.in), c.out) << c.in;
  EXPECT_EQ(scope_action_phrase("files_write"), "change files");
  EXPECT_EQ(scope_action_phrase("Run"), "do this");
  EXPECT_EQ(scope_action_phrase("observe"), "do this");
  EXPECT_EQ(requester_label(" \t"), "another device");
}

TEST(BridgeRules, AccountRequestsOutsideTheListAreRefusedBeforeSending) {
  struct Case {
    std::string method, path;
    std::optional<json::value> body;
    std::string error;
  };
  // The rows also fix the order of the checks. DELETE on the status route with a query is refused
  // for the query, so that test runs before the one for permitted methods. For an invite, an
  // unknown field and an empty name give different errors. A pending path needs an id and then a
  // verb: an empty or dotted id is a bad id, while a missing verb or an extra part is a bad path.
  // The method is put in capitals in the refusal.
  const Case cases[] = {
      {"get", "/v1/account/status?x=1", std::nullopt, "bad_request: this route takes no query"},
      {"DELETE", "/v1/account/status?x=1", std::nullopt, "bad_request: this route takes no query"},
      {"GET", "/v1/account/status", json::object{}, "bad_request: this route takes no body"},
      {"POST", "/v1/account/invite", std::nullopt, "bad_request: the invite takes a name"},
      {"POST", "/v1/account/invite", json::array{}, "bad_request: the invite takes a name"},
      {"POST", "/v1/account/invite", json::object{{"name", ""}}, "bad_request: that is not a computer name"},
      {"POST", "/v1/account/invite", json::object{{"label", "x"}}, "bad_request: unknown field"},
      {"POST", "/v1/account/pending/abc/approve", json::object{{"confirm", "7K2Q"}, {"x", 1}},
       "bad_request: approving needs only the 4-character check"},
      {"POST", "/v1/account/pending/abc/approve", json::object{{"confirm", "7K-2"}},
       "bad_request: approving needs only the 4-character check"},
      {"POST", "/v1/account/pending/abc/approve", std::nullopt, "bad_request: approving needs the 4-character check"},
      {"POST", "/v1/account/pending/abc", std::nullopt, "bad_request: bad path"},
      {"POST", "/v1/account/pending/abc/deny/x", std::nullopt, "bad_request: bad path"},
      {"POST", "/v1/account/pending/abc/", std::nullopt, "bad_request: bad path"},
      {"POST", "/v1/account/pending/a.b/deny", std::nullopt, "bad_request: bad computer id"},
      {"POST", "/v1/account/pending//deny", std::nullopt, "bad_request: bad computer id"},
      {"POST", "/v1/account/pending/abc/deny", json::object{}, "bad_request: this route takes no body"},
      {"delete", "/v1/account/invite", std::nullopt, "forbidden: J8 Remote does not call DELETE /v1/account/invite on this computer"},
      {"get", "/v1/account", std::nullopt, "forbidden: J8 Remote does not call GET /v1/account on this computer"},
  };
  // account_call is a coroutine, so the runtime has to drive it; its refusal comes out of block_on
  // as an exception. A call that is not refused leaves the text empty and fails the comparison.
  async::Runtime rt;
  for (const auto& c : cases) {
    std::string got;
    try {
      rt.block_on(account_call(c.method, c.path, c.body));
    } catch (const CommandError& e) {
      got = e.text();
    }
    EXPECT_EQ(got, c.error) << c.method << " " << c.path;
  }
  struct Name {
    std::string name;
    bool ok;
  };
  // The limit is 64 characters, and the name is not trimmed before it is judged: 64 letters and a
  // space are refused. A blank name fails, as do control characters, U+0085 among them.
  const Name names[] = {{"Desk", true},           {" ", false},         {std::string(64, 'n'), true},
                        {std::string(65, 'n'), false}, {"a\tb", false}, {"a\u0085b", false},
                        {std::string(64, 'n') + " ", false}};
  for (const auto& n : names) EXPECT_EQ(valid_computer_name(n.name), n.ok) << n.name;
}

TEST(BridgeRules, JoinCodesAndTheJoinProgramsOutput) {
  struct Code {
    std::string code;
    bool ok;
  };
  // After the five characters "j8j3." at least 16 more are needed, and the whole code may have
  // 2048: 5 + 2043 is the longest accepted. Hyphen, underscore and equals sign are allowed, a
  // space is not.
  const Code codes[] = {{"j8j3." + std::string(16, 'A'), true},  {"j8j3." + std::string(15, 'A'), false},
                        {"j8j3.abc def" + std::string(16, 'A'), false}, {"j8j4." + std::string(16, 'A'), false},
                        {"j8j3.a-b=c_d" + std::string(12, 'A'), true},  {"j8j3." + std::string(2043, 'A'), true},
                        {"j8j3." + std::string(2044, 'A'), false}};
  for (const auto& c : codes) EXPECT_EQ(valid_join_code(c.code), c.ok) << c.code.substr(0, 30);
  // Lines that match no label are skipped, and spaces and carriage returns around a line do not
  // matter. The name runs to the end of its line, but the check code and the fingerprint stop at
  // the first word, so "(read it out)" and "beef" fall away. The first check code wins over the
  // later ZZZZ.
  JoinOutput o = parse_join_output("noise\r\n  This computer:  Desk PC \r\nCheck code: AB12   (read it out)\n"
                                   "Fingerprint: f00d beef\nCheck code: ZZZZ\n");
  EXPECT_EQ(o.name, std::optional<std::string>("Desk PC"));
  EXPECT_EQ(o.check, std::optional<std::string>("AB12"));
  EXPECT_EQ(o.fingerprint, std::optional<std::string>("f00d"));
  // ABCDE has five characters and is no check code. The first such line still settles the matter:
  // the well-formed ABCD after it is not taken up.
  EXPECT_FALSE(parse_join_output("Check code: ABCDE\nCheck code: ABCD\n").check);
  EXPECT_FALSE(parse_join_output("This computer:\n").name);
}

TEST(BridgeRules, SignInAddressesCodesAndFailureKinds) {
  struct Address {
    std::string a;
    bool ok;
  };
  // There must be one @, and the domain needs a dot that is neither its first nor its last
  // character. Length is limited on each side: 64 characters before the @ pass and 65 do not;
  // after it, 253 + 2 = 255 pass and 256 do not.
  const Address addresses[] = {
      {"a@b.c", true},         {"@b.c", false},       {"a@bc", false},         {"a@.b.c", false},
      {"a@b.c.", false},       {"-a@b.c", false},     {"a@b@c.d", false},      {"a b@c.d", false},
      {"a,b@c.d", false},      {"a:b@c.d", false},    {"\u00e9@b.c", false},   {std::string(65, 'l') + "@b.c", false},
      {std::string(64, 'l') + "@b.c", true},          {"a@" + std::string(253, 'd') + ".c", true},
      {"a@" + std::string(254, 'd') + ".c", false},
  };
  for (const auto& c : addresses) EXPECT_EQ(valid_signin_address(c.a), c.ok) << c.a;
  struct Kind {
    const char* message;
    const char* kind;
  };
  // The kind is found from a phrase inside the message, in either letter case, so rewording a
  // message can change its kind. Text without a known phrase, such as an empty message, falls back
  // to "failed".
  const Kind kinds[] = {{"Cannot reach the account service", "unreachable"},
                        {"the service is LIMITING requests", "busy"},
                        {"entered too many times", "too_many_codes"},
                        {"the code expired", "expired"},
                        {"this computer was removed from the account", "removed"},
                        {"the answer does not verify", "untrusted"},
                        {"this computer is not set up", "not_set_up"},
                        {"", "failed"}};
  for (const auto& k : kinds) EXPECT_EQ(classify_login_failure(k.message), k.kind) << k.message;
  SignInSlot slot;
  struct CodeCase {
    std::string code;
    std::string error;
  };
  // Spaces and hyphens are removed before the digits are counted. The format is checked before the
  // slot, so in the last two rows "no_signin" shows that the code itself was accepted.
  const CodeCase codes[] = {{"12345", "bad_code: the code is 6 digits"},
                            {"1234567", "bad_code: the code is 6 digits"},
                            {"12a456", "bad_code: the code is 6 digits"},
                            {std::string(65, '1'), "bad_code: the code is 6 digits"},
                            {" 123-456 ", "no_signin: there is no sign-in waiting for a code"},
                            {"1 2 3 4 5 6", "no_signin: there is no sign-in waiting for a code"}};
  for (const auto& c : codes) EXPECT_EQ(refusal_of([&] { login_code(slot, c.code); }), c.error) << c.code;
  login_cancel(slot);  // nothing to cancel: nothing happens
}

TEST(BridgeRules, Base64RefusalsNameTheFault) {
  struct Case {
    const char* in;
    std::optional<std::string> refusal;
  };
  // No refusal means the text decodes; ws_send passes a refusal on as its error. Symbols are named
  // by their ASCII number, so 107 is "k", which may not follow padding. In "aGl=" the "l" has the
  // value 37, binary 100101, and its last two bits belong to no byte, so they must be zero; "k",
  // 36, fits. Five symbols leave one over, and its 6 bits cannot make a byte. "aGk==" also has
  // five characters but is reported for its padding.
  const Case cases[] = {
      {"", std::nullopt},
      {"aGk=", std::nullopt},
      {"aGk", "Invalid padding"},
      {"aG=k", "Invalid symbol 107, offset 3."},
      {"a*k=", "Invalid symbol 42, offset 1."},
      {"aGl=", "Invalid last symbol 108, offset 2."},
      {"aGkhx", "Invalid input length: 5"},
      {"aGk==", "Invalid padding"},
  };
  for (const auto& c : cases) EXPECT_EQ(base64_refusal(c.in), c.refusal) << c.in;
}

TEST(BridgeRules, TheTailnetListPutsThisComputerFirstAndSortsTheRest) {
  // Self belongs to user 7. Peer k4 is left out for its tag although the user matches, and k5 for
  // its owner, which leaves Self and three peers.
  const std::string status = R"({"BackendState":"Running",
    "Self":{"HostName":"WORK-PC","DNSName":"work-pc.tail.ts.net.","TailscaleIPs":["fd7a::1","100.64.0.1"],"UserID":7,"OS":"linux"},
    "Peer":{
      "k1":{"HostName":"beta","DNSName":"","TailscaleIPs":["100.64.0.2"],"UserID":7,"Online":true,"CurAddr":"1.2.3.4:5","OS":"iOS","LastSeen":"2026-01-05T10:00:00Z"},
      "k2":{"HostName":"Alpha","DNSName":"Alpha.tail.ts.net.","TailscaleIPs":["fd7a:115c:a1e0::9"],"UserID":7,"Online":true,"Relay":"fra","OS":"android","LastSeen":"0001-01-01T00:00:00Z"},
      "k3":{"HostName":"alpha2","DNSName":"alpha2.x.","UserID":7,"Online":false,"CurAddr":"1.2.3.4:5","OS":"windows"},
      "k4":{"HostName":"tagged","UserID":7,"Tags":["tag:server"]},
      "k5":{"HostName":"theirs","UserID":8}}})";
  json::value got = tailscale_status_answer("/usr/bin/tailscale", status, "");
  const json::array& d = got.as_object().at("devices").as_array();
  ASSERT_EQ(d.size(), 4u) << json::serialize(got);
  // Self comes first although "work-pc" would sort last. Its name is the first part of the DNS
  // name, the IPv4 address is picked although it is listed second, and it counts as online without
  // an Online member.
  EXPECT_EQ(d[0], json::parse(R"({"name":"work-pc","host_name":"WORK-PC","ip":"100.64.0.1","os":"linux","online":true,)"
                              R"("connection":"local","is_self":true,"last_seen":null})"));
  // This peer has just an IPv6 address, so ip is null. Android is reported as linux, and a
  // last-seen time in the year 1 stands for no time and becomes null.
  EXPECT_EQ(d[1], json::parse(R"({"name":"Alpha","host_name":"Alpha","ip":null,"os":"linux","online":true,)"
                              R"("connection":"relay","is_self":false,"last_seen":null})"));
  EXPECT_EQ(d[2].at("name"), "alpha2");
  // Being offline outweighs the current address that this peer still carries.
  EXPECT_EQ(d[2].at("connection"), "offline");
  EXPECT_EQ(d[2].at("os"), "windows");
  // An empty DNS name falls back to the host name. Further down, iOS is reported as macos, and a
  // current address makes the connection direct.
  EXPECT_EQ(d[3].at("name"), "beta");
  EXPECT_EQ(d[3].at("os"), "macos");
  EXPECT_EQ(d[3].at("connection"), "direct");
  EXPECT_EQ(d[3].at("last_seen"), "2026-01-05T10:00:00Z");
  EXPECT_EQ(got.at("binary"), "/usr/bin/tailscale");
  // Without Self nobody is left out for their owner.
  json::value no_self = tailscale_status_answer("t", R"({"Peer":{"a":{"HostName":"x","UserID":8}}})", "");
  // A missing backend state reads as empty and is not refused, unlike the NeedsLogin state below.
  EXPECT_EQ(no_self.at("backend_state"), "");
  EXPECT_EQ(no_self.at("devices").as_array().size(), 1u);
  EXPECT_EQ(refusal_of([] { tailscale_status_answer("t", R"({"BackendState":"NeedsLogin"})", ""); }),
            "tailscale_stopped: Tailscale is NeedsLogin. Open Tailscale and sign in.");
  // With no status text, the third argument supplies the message, trimmed. If that is empty too
  // the call is still refused, with nothing after the code.
  EXPECT_EQ(refusal_of([] { tailscale_status_answer("t", "", "  not logged in\n"); }), "tailscale_error: not logged in");
  EXPECT_EQ(refusal_of([] { tailscale_status_answer("t", "", ""); }), "tailscale_error: ");
}

}  // namespace
}  // namespace j8::app::bridge

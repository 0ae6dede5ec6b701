// DaemonClient against a stand-in daemon on 127.0.0.1: URLs, Host header,
// refusals, transport failure sentences and the named operations' requests.
#include <gtest/gtest.h>

#include "base/crypto/encoding.hpp"
#include "base/crypto/random.hpp"
#include "j8/client/approval_wait.hpp"
#include "j8/client/daemon_client.hpp"
#include "j8/client/refusal.hpp"
#include "j8/client/tests/standin.hpp"

namespace j8::client {
namespace {

using testing::run;
using testing::StandIn;

DaemonClient local_on(std::uint16_t port) { return DaemonClient{"pc", ViaLocal{}, "127.0.0.1", port}; }

// Runs the call to its end and keeps whatever it throws, so a test can rethrow it to check the
// type or pass it to error_chain to check the text. Null means the call succeeded.
std::exception_ptr failure_of(boost::asio::awaitable<boost::json::value> a) {
  try {
    run(std::move(a));
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

// Form encoding, not path encoding: a space becomes a plus sign, and other bytes outside the set
// become upper-case hex. Text is encoded byte by byte, so the two UTF-8 bytes of é give %C3%A9.
TEST(FormEncode, KeepsOnlyTheUnreservedSet) {
  struct Case {
    std::string in, out;
  } cases[] = {{"abc-1._*", "abc-1._*"}, {"a b/c", "a+b%2Fc"}, {"2026-03-01T08:00:00Z", "2026-03-01T08%3A00%3A00Z"},
               {"é", "%C3%A9"},         {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(form_encode(c.in), c.out) << c.in;
}

// URLs name the daemon's own address: the loopback gate that carries a
// local request is this process's own and means nothing to a person.
TEST(DialSegment, AnIdCannotLeaveTheDialPath) {
  const std::string dial = "http://127.0.0.1:7314";
  // Each id must stay one path segment. Dots are encoded along with slashes, since a plain ".."
  // segment could be resolved away and lead out of the dial path. A space is %20 here, as a plus
  // sign in a path is just a plus sign.
  struct Case {
    std::string id, path;
  } cases[] = {
      {"AbC-_09", "/v1/connect/dial/AbC-_09/v1/info"},
      {"../../v1/kill", "/v1/connect/dial/%2E%2E%2F%2E%2E%2Fv1%2Fkill/v1/info"},
      {"x?y#z", "/v1/connect/dial/x%3Fy%23z/v1/info"},
      {"a b", "/v1/connect/dial/a%20b/v1/info"},
  };
  for (const auto& c : cases) {
    DaemonClient d{"mac", ViaDial{c.id}, "127.0.0.1", 7314};
    EXPECT_EQ(d.url("/v1/info"), dial + c.path);
  }
  // The tailnet and local ways put the path straight after host and port, with no dial prefix.
  EXPECT_EQ(DaemonClient::tailnet("mac", "100.64.0.2", 7313).url("/v1/info"), "http://100.64.0.2:7313/v1/info");
  EXPECT_EQ(local_on(7313).url("/v1/x"), "http://127.0.0.1:7313/v1/x");
}

TEST(ApiFailure, ReadsTheErrorBody) {
  // An empty message falls back to the code. A body that is not wholly JSON, including valid JSON
  // with a word after it, gives http_error with the trimmed text as message. The array form is
  // read by position, code first. A repeated key or a missing "error" also gives http_error,
  // though such a body does parse.
  struct Case {
    unsigned status;
    std::string body, code, message;
    bool extra;
  } cases[] = {
      {403, R"({"error":"approval_denied","message":""})", "approval_denied", "approval_denied", true},
      {502, " bad gateway\n", "http_error", "bad gateway", false},
      {400, R"({"error":"bad_request","message":"x"} word)", "http_error", R"({"error":"bad_request","message":"x"} word)", false},
      {423, R"(["locked","the kill switch is engaged"])", "locked", "the kill switch is engaged", true},
      {400, R"({"error":"a","error":"b"})", "http_error", R"({"error":"a","error":"b"})", true},
      {500, R"({"message":"m"})", "http_error", R"({"message":"m"})", true},
  };
  for (const auto& c : cases) {
    auto f = api_failure_of("http://h/x", c.status, c.body);
    EXPECT_EQ(f.code(), c.code) << c.body;
    EXPECT_EQ(f.message(), c.message) << c.body;
    // The extra value depends only on whether the body parsed as JSON, not on whether it had the
    // shape of an error.
    EXPECT_EQ(f.extra().has_value(), c.extra) << c.body;
    EXPECT_EQ(f.status(), c.status);
  }
  EXPECT_STREQ(api_failure_of("http://h/x", 423, R"({"error":"locked","message":"m"})").what(),
               "http://h/x refused (locked): m (HTTP 423)");
}

TEST(Requests, HostHeaderBodyAndRefusal) {
  StandIn s(R"({"GET /v1/policy":{"body":{"default":{}}},
               "POST /v1/kill":{"status":423,"body":{"error":"locked","message":"kill switch engaged"}},
               "POST /v1/approvals/a+b%2Fc":{"body":{"ok":true}}})");
  auto c = local_on(s.port());
  // The script's key has no query, while the recorded path checked below includes it.
  auto v = run(c.get_json("/v1/policy", Query{{"limit", "5"}, {"since", "a:b"}}, kShortLimit));
  EXPECT_TRUE(v.is_object());
  // An HTTP refusal must arrive as ApiFailure with its code and status; an exception of another
  // type would leave the catch below and fail the test.
  auto e = failure_of(c.set_kill_switch(true));
  try {
    std::rethrow_exception(e);
  } catch (const ApiFailure& f) {
    EXPECT_EQ(f.code(), "locked");
    EXPECT_EQ(f.status(), 423u);
    EXPECT_EQ(std::string(f.what()), "http://127.0.0.1:" + std::to_string(s.port()) +
                                         "/v1/kill refused (locked): kill switch engaged (HTTP 423)");
  }
  // The two flags are approve and remember, in that order, so false and true must be sent as
  // "deny" and true. The id holds a space and a slash to show that it is encoded.
  run(c.decide_approval("a b/c", false, true));
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(std::string(reqs[0].at("path").as_string()), "/v1/policy?limit=5&since=a%3Ab");
  EXPECT_EQ(std::string(reqs[0].at("host").as_string()), "127.0.0.1:" + std::to_string(s.port()));
  // Bodies are compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(boost::json::parse(reqs[1].at("body").as_string()), boost::json::parse(R"({"engaged":true})"));
  EXPECT_EQ(std::string(reqs[2].at("path").as_string()), "/v1/approvals/a+b%2Fc");
  EXPECT_EQ(boost::json::parse(reqs[2].at("body").as_string()),
            boost::json::parse(R"({"decision":"deny","remember":true})"));
}

TEST(Requests, TransportFailuresBecomeOneSentence) {
  // A port nothing listens on: take one from a stand-in and stop it.
  std::uint16_t dead;
  { dead = StandIn("{}").port(); }
  auto local = error_chain(failure_of(local_on(dead).get_json("/v1/info", Query{}, kShortLimit)));
  // Only the start and the end are fixed; the text between them comes from the failed connection
  // and is not pinned here.
  EXPECT_TRUE(local.starts_with("cannot reach j8 daemon on pc (127.0.0.1:" + std::to_string(dead) + "): ")) << local;
  EXPECT_TRUE(local.ends_with("Is `j8 daemon` running there, and does the tailnet allow this connection?")) << local;
  // The request went through the gate; the text names the daemon's port.
  EXPECT_NE(local.find("(http://127.0.0.1:" + std::to_string(dead) + "/v1/info)"), std::string::npos) << local;

  // With the dial way it is this machine's endpoint that fails to answer, so the sentence must
  // blame that and not the daemon on mac.
  DaemonClient dial{"mac", ViaDial{"ID"}, "127.0.0.1", dead};
  auto d = error_chain(failure_of(dial.get_json("/v1/info", Query{}, kShortLimit)));
  EXPECT_TRUE(d.starts_with("cannot reach mac through R8 Aririre: this machine's dial endpoint (127.0.0.1:" +
                            std::to_string(dead) + ") did not answer: "))
      << d;

  StandIn slow(R"({"*":{"sleep":3,"body":{}}})");
  auto t = error_chain(failure_of(local_on(slow.port()).get_json("/v1/info", Query{}, Limit(500))));
  EXPECT_EQ(t, "request to pc timed out (it may be waiting for a person to approve it on that machine).");

  StandIn notjson(R"({"*":{"body":"not json"}})");
  // An answer that arrives but cannot be parsed is reported as a decoding error, apart from
  // refusals and transport failures.
  auto j = error_chain(failure_of(local_on(notjson.port()).get_json("/v1/info", Query{}, kShortLimit)));
  EXPECT_TRUE(j.starts_with("error decoding response body")) << j;
}

// A server that reads the first request and closes the connection without
// a word, then answers every later one.
constexpr const char* kDropFirst = R"(
import socket, sys, os
s = socket.socket(); s.bind(("127.0.0.1", 0)); s.listen(8)
open(sys.argv[1] + ".tmp", "w").write(str(s.getsockname()[1])); os.rename(sys.argv[1] + ".tmp", sys.argv[1])
first = True
while True:
    c, _ = s.accept()
    data = b""
    while b"\r\n\r\n" not in data:
        more = c.recv(65536)
        if not more: break
        data += more
    if not first:
        c.sendall(b"HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: 11\r\n\r\n{\"ok\":true}")
    first = False
    c.close()
)";

// The closed connection is a failure of the request at once, not a wait for
// the request's limit; the next request is answered.
TEST(Requests, AConnectionClosedWithoutAnAnswerFailsTheRequest) {
  j8::fs::test::TempDir temp;
  process::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c", kDropFirst, (temp.path() / "port").string()};
  process::Child server = process::spawn(o);
  // Waits up to 400 times 25 ms, or 10 s, for the port file. The server renames it into place
  // after it starts listening, so once the name exists the number is complete and the port accepts
  // connections.
  for (int i = 0; i < 400 && !std::filesystem::exists(temp.path() / "port"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  auto port = static_cast<std::uint16_t>(std::stoi(testing::slurp(temp.path() / "port")));
  auto c = local_on(port);
  auto body = boost::json::value(boost::json::object{{"pin", "1234"}});
  // The long limit makes the difference visible: a client that missed the close would sit here for
  // 120 s and then report a timeout. It also shows that the POST is not quietly sent again,
  // because a second connection would have been answered.
  auto e = error_chain(failure_of(c.send_json("POST", "/v1/stream/pair", body, std::chrono::seconds(120))));
  EXPECT_TRUE(e.starts_with("request to pc failed: ")) << e;
  EXPECT_EQ(e.find("timed out"), std::string::npos) << e;
  // The same client object must work again after the failure, on a new connection.
  EXPECT_EQ(run(c.send_json("POST", "/v1/stream/pair", body, kShortLimit)), boost::json::parse(R"({"ok":true})"));
  // The server loops forever, so it has to be killed, and then waited for so that it leaves no
  // zombie.
  server.kill_group(SIGKILL);
  server.wait();
}

TEST(Requests, SignedDecisionVerifiesWithAnIndependentEd25519) {
  // The list holds another approval first, so the client has to pick the entry by its id. The
  // digest is built from that entry's caller, scope and endpoint.
  StandIn s(R"({"GET /v1/approvals":{"body":[{"id":"other"},{"id":"ab12","caller":"mac","scope":"run","endpoint":"POST /v1/run"}]},
               "POST /v1/approvals/ab12":{"body":{"ok":true}}})");
  auto key = crypto::ed25519_generate();
  auto c = local_on(s.port());
  run(c.decide_approval_signed("ab12", true, false, key));
  // The id is looked up in the fetched list before anything is signed, so an unknown one fails in
  // the client itself.
  auto missing = error_chain(failure_of(c.decide_approval_signed("nope", true, false, key)));
  EXPECT_EQ(missing, "no pending approval \"nope\" on pc");
  auto reqs = s.requests();
  ASSERT_EQ(reqs.size(), 3u);  // GET, POST, GET: nothing is sent for a missing id
  auto body = boost::json::parse(reqs[1].at("body").as_string()).as_object();
  EXPECT_EQ(std::string(body.at("decision").as_string()), "approve");
  EXPECT_EQ(body.at("v").to_number<int>(), 2);
  // The signed text, rebuilt and checked by PyNaCl.
  std::string digest = request_digest("mac", "run", "POST /v1/run", "");
  // The timestamp is taken from the body that was sent, as the signer's clock reading cannot be
  // known beforehand. The other parts must equal the signed ones exactly: host, id, approve,
  // remember and digest.
  std::string text = approval_signed_text("127.0.0.1", "ab12", true, false, body.at("ts").as_int64(), digest);
  j8::fs::test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  std::ofstream(dir / "msg") << text;
  process::CaptureOptions o;
  // With -c, Python's argv[1] is the first argument after the program text: here the public key,
  // then the signature, then the message file. A bad signature raises before the print, so "ok"
  // appears only when it verifies, and the traceback on standard error becomes the failure text.
  auto r = process::run_capture(
      {"/usr/bin/python3", "-c",
       "import sys,base64,nacl.signing;"
       "nacl.signing.VerifyKey(base64.b64decode(sys.argv[1])).verify(open(sys.argv[3],'rb').read(),"
       "base64.b64decode(sys.argv[2]));print('ok')",
       crypto::base64_encode(key.public_key), std::string(body.at("sig").as_string()), (dir / "msg").string()},
      o);
  EXPECT_EQ(r.out, "ok\n") << r.err;
  // The empty summary is the fourth line of the digest.
  r = process::run_capture({"/usr/bin/python3", "-c",
                            "import hashlib;print(hashlib.sha256(b'mac\\nrun\\nPOST /v1/run\\n').hexdigest())"},
                           o);
  // Python's print adds the newline. The digest itself is lower-case hex of SHA-256 over the four
  // parts joined by newlines, so an empty summary still leaves the newline after the endpoint.
  EXPECT_EQ(r.out, digest + "\n");
}

TEST(KeyFile, Refusals) {
  j8::fs::test::TempDir temp;
  const std::filesystem::path& dir = temp.path();
  // Blanks around the base64 must be tolerated. Each temporary stream closes at the end of its
  // statement, so the file is complete before it is read.
  std::ofstream(dir / "good") << " " << crypto::base64_encode(crypto::random_bytes(32)) << "\n";
  // Valid base64 of the wrong length, so that the length check is reached and not the decoding
  // one.
  std::ofstream(dir / "short") << crypto::base64_encode(crypto::random_bytes(16));
  std::ofstream(dir / "junk") << "not base64!";
  EXPECT_NO_THROW(sign_with_key_file((dir / "good").string()));
  auto msg = [&](const char* name) {
    try {
      sign_with_key_file((dir / name).string());
    } catch (...) {
      return error_chain(std::current_exception());
    }
    // Reached only if nothing was thrown; the empty text then fails the comparison with the
    // expected sentence.
    return std::string();
  };
  EXPECT_EQ(msg("short"), "key file must hold a 32-byte seed");
  EXPECT_EQ(msg("junk"), "key file is not base64");
  // Only the prefix is compared, since the rest is the reason the file could not be read.
  EXPECT_TRUE(msg("absent").starts_with("reading " + (dir / "absent").string() + ": ")) << msg("absent");
}

TEST(Refusal, Rows) {
  struct Case {
    std::string text, message;
    std::optional<std::string> next;
  } cases[] = {
      {"approval_denied", "voice: a person on mac denied the request", "Run it again and approve the request on mac."},
      {"APPROVAL_TIMEOUT", "voice: nobody on mac approved in time",
       "Run it again and approve the request on mac (`j8 approvals approve <id>`)."},
      {"the request timed out", "voice: nobody on mac approved in time",
       "Run it again and approve the request on mac (`j8 approvals approve <id>`)."},
      {"Kill switch engaged", "voice: the kill switch is engaged on mac", "On mac: `j8 kill --off`"},
      {"denied: kill switch", "voice: a person on mac denied the request", "Run it again and approve the request on mac."},
      {"refused (forbidden)", "voice: mac's access policy refuses it", "On mac: `j8 policy`"},
      {"forbidden", "voice: forbidden", std::nullopt},
      {"locked", "voice: locked", std::nullopt},
      {"", "voice: ", std::nullopt},
  };
  // Matching ignores case. A text that mentions both a denial and the kill switch counts as a
  // denial. The bare words "forbidden" and "locked" are not recognised: like the empty text, they
  // pass through unchanged after the action's name and get no next step.
  for (const auto& c : cases) {
    auto r = explain_api_refusal("mac", "voice", c.text);
    EXPECT_EQ(r.message, c.message) << c.text;
    EXPECT_EQ(r.next_step, c.next) << c.text;
  }
}

TEST(ApprovalWait, VariableAndLearnedTimeout) {
  // Whole numbers are clamped to 10 through 1000, so 5 gives 10 and 5000 gives 1000. A leading
  // plus sign is accepted. A minus sign, a unit, a leading blank, an empty text or a number too
  // large to hold falls back to 150, the same as an unset variable.
  struct Case {
    std::optional<std::string> value;
    long base;
  } cases[] = {{std::nullopt, 150}, {"5", 10},   {"10", 10},  {"11", 11},   {"999", 999},
               {"5000", 1000},      {"+300", 300}, {"-300", 150}, {"30s", 150}, {" 30", 150},
               {"", 150},           {"+", 150},  {"99999999999999999999", 150}};
  for (const auto& c : cases) {
    std::optional<std::string_view> v;
    if (c.value) v = *c.value;
    EXPECT_EQ(approval_wait_base(v).count(), c.base) << c.value.value_or("(unset)");
  }
  using std::chrono::seconds;
  // A learned timeout of 0 leaves the base alone. Otherwise the larger of the base and the learned
  // value plus 30 wins: 300 gives 330 over 150, while 600 gives 630 and loses to 1000. The learned
  // side stops at 930, so 1200 does not give 1230.
  EXPECT_EQ(approval_wait_with(seconds(150), 0).count(), 150);
  EXPECT_EQ(approval_wait_with(seconds(150), 300).count(), 330);
  EXPECT_EQ(approval_wait_with(seconds(150), 1200).count(), 930);
  EXPECT_EQ(approval_wait_with(seconds(1000), 600).count(), 1000);
  EXPECT_EQ(approval_wait_with(seconds(10), 5).count(), 35);
  ::unsetenv("J8_CLIENT_APPROVAL_WAIT_S");
  // The run's own time and 30 s of slack are added to the approval wait: 10 adds 40. A run of 7200
  // s counts as 3600 and adds 3630, and no given time counts as 60 and adds 90.
  EXPECT_EQ(run_limit(10), std::chrono::seconds(client_approval_wait().count() + 40));
  EXPECT_EQ(run_limit(7200), std::chrono::seconds(client_approval_wait().count() + 3630));
  EXPECT_EQ(run_limit(std::nullopt), std::chrono::seconds(client_approval_wait().count() + 90));
}

}  // namespace
}  // namespace j8::client

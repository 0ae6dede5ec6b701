// The daemon link against real peers on the app's own ports: the real
// `j8 daemon`, a Python stand-in with odd answers, a listener of another
// account (which the loopback gate keeps every byte from), and nothing.
#include "app/bridge/link.hpp"

#include <pwd.h>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "app/bridge/tests/peers.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/tests/temp_dir.hpp"

namespace j8::app::bridge {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using test::Peer;

constexpr const char* kOtherUser = "j8sectest";

// Makes sure the second account exists: an existing one is reused, and otherwise useradd is run,
// which needs the rights to add accounts. The account gets no home folder and no login shell.
// Nothing here removes it again, so later runs on the same machine take the first branch.
bool other_account() {
  if (::getpwnam(kOtherUser)) return true;
  return process::run_capture({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", kOtherUser})
      .status.success();
}

// Leaves the method exactly as the test spells it, so that "get", "Put" and even "ge t" reach
// daemon_request unchanged.
DaemonReq req(std::string method, std::string path, std::string ip = "local") {
  DaemonReq r;
  r.ip = std::move(ip);
  r.method = std::move(method);
  r.path = std::move(path);
  return r;
}

TEST(BridgeLinkPeers, TheRealDaemonAnswersEveryStatusAsAReply) {
  // The tests share one process, so whatever the link keeps between calls is dropped before
  // another peer takes the same port.
  forget_link_state();
  fs::test::TempDir home;
  e2e::Daemon daemon(home.path(), "7313");
  daemon.start();
  // The request must wait for this log line; sent earlier, it could find the port still closed and
  // fail as unreachable.
  ASSERT_TRUE(daemon.wait_for("listening on http://")) << daemon.log();
  async::Runtime rt;

  auto info = test::run(rt, daemon_request(req("get", "/v1/info")));
  ASSERT_TRUE(info.value) << info.error;
  EXPECT_EQ(info.value->status, 200u);
  ASSERT_TRUE(info.value->json && info.value->json->is_object());
  EXPECT_TRUE(info.value->json->as_object().contains("version")) << json::serialize(*info.value->json);
  EXPECT_FALSE(info.value->text || info.value->b64);
  EXPECT_TRUE(info.value->headers.contains("content-type")) << json::serialize(info.value->headers);
  json::value written = to_json(*info.value);
  // A Boost.JSON object iterates in insertion order, so comparing the keys as a list also pins the
  // order in which to_json writes them.
  std::vector<std::string> order;
  for (auto& m : written.as_object()) order.emplace_back(m.key());
  EXPECT_EQ(order, (std::vector<std::string>{"status", "headers", "json", "text", "b64", "ms"}));

  // An error status is still an answer: the 404 arrives in `value` with its JSON body, while
  // `error` is kept for requests that got no reply.
  auto missing = test::run(rt, daemon_request(req("GET", "/v1/no-such-route")));
  ASSERT_TRUE(missing.value) << missing.error;
  EXPECT_EQ(missing.value->status, 404u);
  ASSERT_TRUE(missing.value->json);
  EXPECT_TRUE(missing.value->json->as_object().contains("error"));

  struct Refused {
    DaemonReq r;
    const char* error;
  };
  DaemonReq zero = req("get", "/v1/info");
  // Zero is a limit that has been set, unlike an absent one, and it runs out before the daemon can
  // answer.
  zero.timeout_s = 0;
  // The first three are turned down for their method, path and address. The last is well formed
  // and fails on time alone, hence the different prefix.
  const Refused refused[] = {
      {req("ge t", "/v1/info"), "bad_request: bad method"},
      {req("get", "/v1/../info"), "bad_request: invalid daemon path '/v1/../info'"},
      {req("get", "/v1/info", "10.0.0.1"), "bad_request: 10.0.0.1 is not a tailnet address"},
      {zero, "timeout: j8d did not answer in time"},
  };
  for (const auto& c : refused) {
    auto got = test::run(rt, daemon_request(c.r));
    EXPECT_EQ(got.error, c.error) << c.r.method << " " << c.r.path;
  }
}

TEST(BridgeLinkPeers, AnswersOfAnyShapeComeBackAsTheyWereSent) {
  forget_link_state();
  // The constructor returns once the script has printed "ready", so the request below finds it
  // there. The destructor kills the process group, which frees port 7313 for the next test.
  Peer peer({test::peer_script("http_peer.py").string(), "7313"});
  async::Runtime rt;

  auto odd = test::run(rt, daemon_request(req("get", "/v1/odd-header")));
  ASSERT_TRUE(odd.value) << odd.error;
  EXPECT_EQ(odd.value->headers.at("x-plain"), "ok");
  EXPECT_FALSE(odd.value->headers.contains("x-odd")) << "a byte above 126 keeps the header out";
  // The peer prints one line per request: method, path, content type and body length. "None 0"
  // shows that a plain GET carries neither a content type nor a body.
  EXPECT_EQ(peer.line().value_or(""), "GET /v1/odd-header None 0");

  auto empty = test::run(rt, daemon_request(req("get", "/v1/empty")));
  ASSERT_TRUE(empty.value) << empty.error;
  // An empty body comes back as a text that is present but empty, not as a missing one.
  EXPECT_EQ(empty.value->text, std::optional<std::string>(""));
  EXPECT_FALSE(empty.value->json);
  // Takes this request's line off the pipe; left there, it would be read as the answer to the next
  // check.
  peer.line();

  DaemonReq bytes = req("get", "/v1/bytes");
  bytes.binary = true;
  auto b = test::run(rt, daemon_request(bytes));
  ASSERT_TRUE(b.value) << b.error;
  // Every byte value once, including zero and those that are not valid UTF-8, so that any detour
  // through text would change the result.
  std::vector<std::uint8_t> all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(b.value->b64, crypto::base64_encode(crypto::ByteView(all.data(), all.size())));
  EXPECT_FALSE(b.value->json || b.value->text);
  peer.line();

  DaemonReq broken = req("get", "/v1/broken");
  // Asking for binary does not apply to this 500 answer: its body comes as text, with two U+FFFD
  // replacement characters (EF BF BD each) ahead of "oops", and `b64` stays unset.
  broken.binary = true;
  auto bad = test::run(rt, daemon_request(broken));
  ASSERT_TRUE(bad.value) << bad.error;
  EXPECT_EQ(bad.value->status, 500u);
  EXPECT_EQ(bad.value->text, std::optional<std::string>("\xEF\xBF\xBD\xEF\xBF\xBDoops"));
  EXPECT_FALSE(bad.value->b64);
  peer.line();

  // A raw text goes as its bytes, and a body that is not raw as JSON.
  DaemonReq raw = req("post", "/v1/echo");
  // Raw and body are both set and disagree on purpose. The echo says false, so the raw text won,
  // and its 17 bytes went out as application/octet-stream.
  raw.raw = "{\"engaged\":false}";
  raw.body = json::object{{"engaged", true}};
  auto echoed = test::run(rt, daemon_request(raw));
  ASSERT_TRUE(echoed.value) << echoed.error;
  EXPECT_EQ(echoed.value->json, json::parse(R"({"engaged":false})"));
  EXPECT_EQ(peer.line().value_or(""), "POST /v1/echo application/octet-stream 17");
  DaemonReq body = req("Put", "/v1/echo");
  // Serialized as {"a":1}, which is the 7 bytes the peer reports, and the mixed-case "Put" arrives
  // as PUT.
  body.body = json::object{{"a", 1}};
  (void)test::run(rt, daemon_request(body));
  EXPECT_EQ(peer.line().value_or(""), "PUT /v1/echo application/json 7");
}

TEST(BridgeLinkPeers, NothingListeningIsUnreachable) {
  forget_link_state();
  async::Runtime rt;
  // Port 7313 belongs to the test's own network, so a daemon running on the host cannot answer
  // here.
  auto got = test::run(rt, daemon_request(req("get", "/v1/info")));
  EXPECT_EQ(got.error, "unreachable: could not connect to j8d (is J8 running on that machine?)");
  // Only the start of the text is compared, because the part in parentheses carries the detail of
  // the failure.
  auto local = test::run(rt, local_json_request("GET", "http://127.0.0.1:7313/v1/connect", 3s, std::nullopt));
  EXPECT_TRUE(local.error.starts_with("unreachable: could not reach J8 on this computer (")) << local.error;
}

TEST(BridgeLinkPeers, AListenerOfAnotherAccountGetsNothing) {
  // Without the account runuser could not start the listener, so the test stops here.
  ASSERT_TRUE(other_account());
  forget_link_state();
  Peer listener({test::peer_script("listen_peer.py").string(), "7313"}, {"runuser", "-u", kOtherUser, "--"});
  async::Runtime rt;
  // A POST with a body gives the link something to send, which makes the zero counts below
  // meaningful.
  DaemonReq kill = req("post", "/v1/kill");
  kill.body = json::object{{"engaged", false}};
  auto got = test::run(rt, daemon_request(kill));
  EXPECT_TRUE(got.error.starts_with("j8d_down: refusing 127.0.0.1:7313: the program listening there belongs to "
                                    "another account on this computer ("))
      << got.error;
  auto status = test::run(rt, app_connect_status());
  // The refusal is a successful status here, not an error: the outer optional says the call
  // returned, the inner one that there is a status to show.
  ASSERT_TRUE(status.value && *status.value) << status.error;
  EXPECT_EQ((*status.value)->kind, "j8d_down");
  EXPECT_TRUE((*status.value)->message.starts_with("j8d_down: refusing 127.0.0.1:7313")) << (*status.value)->message;
  // The gate connects to the listener only to ask who it is: no byte.
  for (int i = 0; i < 2; ++i) {
    // Two calls were made, so at most two connections are looked at. Silence for 10 seconds ends
    // the loop without failing, since a call need not have connected, but a line that does come
    // must report zero bytes.
    auto line = listener.line(10s);
    if (!line) break;
    EXPECT_EQ(*line, "got 0");
  }
}

}  // namespace
}  // namespace j8::app::bridge

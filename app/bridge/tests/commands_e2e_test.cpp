// The bridge's commands through CommandTable::dispatch, as the page calls
// them, against real peers on the app's own ports: the real `j8 daemon` (also
// as another computer of a tailnet stand-in), Python stand-ins (http.server,
// websockets), fake `tailscale` and `j8` programs first on PATH, and
// gnome-keyring.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/bridge/bridge.hpp"
#include "app/bridge/link.hpp"
#include "app/bridge/presence.hpp"
#include "app/bridge/tests/harness.hpp"
#include "app/bridge/tests/peers.hpp"
#include "base/async/runtime.hpp"
#include "base/crypto/encoding.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "platform/fake_presence_verifier.hpp"
#include "platform/keystore.hpp"
#include "platform/presence_verifier.hpp"
#include "tests/e2e/support/keyring.hpp"
#include "tests/e2e/support/tailnet_fixture.hpp"

namespace j8::app::bridge {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using test::Peer;


// An environment variable set for one test.
struct ScopedEnv {
  std::string name;
  // Empty when the variable was not set, so that the destructor removes it again and does not
  // leave an empty string behind.
  std::optional<std::string> old;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) {
    // The old value is copied before setenv runs, as the pointer from getenv may not survive the
    // change.
    if (const char* v = std::getenv(name.c_str())) old = v;
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old) ::setenv(name.c_str(), old->c_str(), 1);
    else ::unsetenv(name.c_str());
  }
};

// One bridge with its page and dialogs, its commands in a table.
struct App {
  // The order of the members matters. `context` keeps the addresses of the three members before
  // it, and `bridge` is built from `context` and `presence`. Destruction runs backwards, so the
  // bridge is gone before the runtime, page and dialogs it reaches through the context.
  async::Runtime runtime;
  test::RecordingPage page;
  test::ScriptedDialogs dialogs;
  AppContext context{&runtime, &page, &dialogs};
  // Shared with the bridge, so that a test can queue outcomes and read the prompts while the
  // commands use the same object.
  std::shared_ptr<platform::FakePresenceVerifier> presence = std::make_shared<platform::FakePresenceVerifier>();
  Bridge bridge;
  CommandTable table{test::kOrigin};
  explicit App(std::shared_ptr<platform::Keystore> keystore = platform::memory_keystore())
      : bridge(context, Bridge::Options{std::move(keystore), presence}) {
    // This state does not belong to an App, so a check remembered in an earlier test would
    // otherwise carry over into this one.
    forget_link_state();
    bridge.register_commands(table);
  }
  Outcome call(std::string_view name, json::object args = {}) { return test::call(table, context, name, std::move(args)); }
};

// Wraps a request to the daemon of this computer as daemon_call takes it. Without a `body` the
// field is left out, which is not the same as sending null.
json::object daemon_req(std::string method, std::string path, std::optional<json::value> body = std::nullopt) {
  json::object r{{"ip", "local"}, {"method", std::move(method)}, {"path", std::move(path)}};
  if (body) r["body"] = *body;
  return json::object{{"req", std::move(r)}};
}

// ---- daemon_call ----

TEST(BridgeCommands, DaemonCallAsksBeforeSensitiveChangesAndSendsNothingWhenRefused) {
  // Listens on 7313, where the app looks for the daemon, and prints a line for a request it gets;
  // the cases below compare that line.
  Peer peer({test::peer_script("http_peer.py").string(), "7313"});
  App app;
  const std::string kill_message =
      "Allow J8 Remote to turn off the kill switch on this PC?\n\nCommands, mouse and keyboard control, file changes "
      "and AI agents work again there.";
  struct Case {
    json::object args;
    std::optional<bool> answer;  // the dialog's, when one comes
    std::string error;           // "" when sent
    std::string sent;            // the peer's line
  };
  // The number that ends a sent line is the length of the body: {"engaged":false} has 17 bytes,
  // {"engaged":true} has 16 and {"decision":"deny"} has 19. Turning the kill switch off asks first
  // while turning it on does not, and a denial passes where an approval is forbidden. Lower-case
  // methods go out in capitals.
  const Case cases[] = {
      {daemon_req("post", "/v1/kill", json::object{{"engaged", false}}), false, "cancelled: not confirmed", ""},
      {daemon_req("post", "/v1/kill", json::object{{"engaged", false}}), true, "", "POST /v1/kill application/json 17"},
      {daemon_req("POST", "/v1/kill", json::object{{"engaged", true}}), std::nullopt, "",
       "POST /v1/kill application/json 16"},
      {daemon_req("DELETE", "/v1/approvers/ab12"), std::nullopt,
       "forbidden: J8 Remote does not do this from the screen (register or remove approver keys)", ""},
      {daemon_req("GET", "/v1/account/status"), std::nullopt,
       "forbidden: J8 Remote does not do this from the screen (change the J8 account)", ""},
      {daemon_req("POST", "/v1/approvals/17", json::object{{"decision", "approve"}}), std::nullopt,
       "forbidden: J8 Remote does not do this from the screen (approve a request)", ""},
      {daemon_req("POST", "/v1/approvals/17", json::object{{"decision", "deny"}}), std::nullopt, "",
       "POST /v1/approvals/17 application/json 19"},
      {daemon_req("put", "/v1/policy?x=1", json::object{{"default", json::object{}}}), false,
       "cancelled: not confirmed", ""},
  };
  for (const auto& c : cases) {
    // Taken before the call, so that the check below counts the dialogs of this case alone: one
    // more when an answer was scripted, none otherwise.
    std::size_t asked = app.dialogs.asked.size();
    if (c.answer) app.dialogs.answers.push_back(*c.answer);
    Outcome out = app.call("daemon_call", c.args);
    EXPECT_EQ(out.error, c.error) << json::serialize(c.args);
    EXPECT_EQ(app.dialogs.asked.size(), asked + (c.answer ? 1 : 0)) << json::serialize(c.args);
    if (c.sent.empty()) {
      // 300 ms of silence stands for nothing sent. A request that came later still would show up
      // as the wrong line in a following case.
      EXPECT_EQ(peer.line(300ms), std::nullopt) << "nothing reaches the daemon: " << json::serialize(c.args);
    } else {
      EXPECT_EQ(peer.line().value_or("<nothing>"), c.sent);
      EXPECT_EQ(out.value.at("status"), 200);
    }
  }
  ASSERT_FALSE(app.dialogs.asked.empty());
  EXPECT_EQ(app.dialogs.asked[0].title, "Confirm change");
  EXPECT_EQ(app.dialogs.asked[0].message, kill_message);
  EXPECT_EQ(app.dialogs.asked[0].ok_label, "Allow");
  EXPECT_EQ(app.dialogs.asked[0].cancel_label, "Cancel");
  // The last dialog belongs to the policy change. The query `?x=1` does not keep the path from
  // being recognised, and the message shows the body that would be sent.
  EXPECT_TRUE(app.dialogs.asked.back().message.starts_with(
      "Allow J8 Remote to change what other devices may do on this PC?\n\nThe settings J8 Remote will send:\n"
      "{\"default\":{}}"))
      << app.dialogs.asked.back().message;
  // A request that is not a DaemonReq is refused by its reader.
  Outcome bad = app.call("daemon_call", json::object{{"req", json::object{{"ip", "local"}, {"path", "/v1/info"}}}});
  EXPECT_EQ(bad.error, "bad_request: missing field `method`");
}

// The real daemon with a shell that may run and presence answered by a
// pkcheck stand-in.
struct RealDaemon {
  // Declared first and so destroyed last: the Daemon object is gone before the folder it works in.
  fs::test::TempDir temp;
  stdfs::path home = temp.path() / "home";
  std::unique_ptr<e2e::Daemon> daemon;
  RealDaemon() {
    // Both scripts come before the system's programs on the daemon's PATH. `pkcheck` exits 0,
    // which counts as a confirmed sign-in, and `systemd-inhibit` fails at once.
    e2e::write_script(temp.path() / "bin", "pkcheck", "exit 0");
    e2e::write_script(temp.path() / "bin", "systemd-inhibit", "exit 1");
    stdfs::create_directories(home);
    daemon = std::make_unique<e2e::Daemon>(temp.path(), "7313");
    // Set before start(), since a process gets its environment when it is spawned.
    daemon->env["PATH"] = (temp.path() / "bin").string() + ":/usr/bin:/bin";
    daemon->env["HOME"] = home.string();
    daemon->start();
    // EXPECT and not ASSERT, here and below: a fatal assertion returns from its function, which
    // GoogleTest does not allow in a constructor.
    EXPECT_TRUE(daemon->wait_for("computer use: helper")) << daemon->log();
    // The body goes to /dev/null and `-w` prints the status, so the output is exactly "200" when
    // the daemon took the policy.
    auto policy = e2e::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                            "content-type: application/json", "--data-binary", R"({"default":{"run":"allow"}})",
                            "http://127.0.0.1:7313/v1/policy"});
    EXPECT_EQ(policy.out, "200");
  }
};

// The messages of channel `id` after `from`, joined: decoded binary output.
std::string terminal_output(test::RecordingPage& page, std::uint64_t id) {
  std::string out;
  for (const auto& m : page.messages(id)) {
    if (m.at("kind") != "binary") continue;
    auto bytes = crypto::base64_decode(m.at("data").as_string());
    // Data that does not decode is skipped here, so it shows up as missing text in the caller's
    // check.
    if (bytes) out.append(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
  return out;
}

// Polls for up to 20 s and joins the whole output anew each time, because the wanted text may be
// split between two messages. Text that does not come gives false and not a hang.
bool output_shows(test::RecordingPage& page, std::uint64_t id, std::string_view text) {
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    if (terminal_output(page, id).find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(BridgeCommands, TheRealDaemonsInfoAccountAndTerminal) {
  // Made before the App and destroyed after it, so the daemon is there for the app's first request
  // and for its last.
  RealDaemon real;
  App app;
  Outcome info = app.call("daemon_call", daemon_req("get", "/v1/info"));
  ASSERT_TRUE(info.ok) << info.error;
  EXPECT_EQ(info.value.at("status"), 200);
  EXPECT_TRUE(info.value.at("json").as_object().contains("version"));

  Outcome account = app.call("account_call", json::object{{"method", "get"}, {"path", "/v1/account/status"}});
  ASSERT_TRUE(account.ok) << account.error;
  // A boost::json object keeps the order in which its keys were inserted, so this checks that
  // "status" is the first field of the answer.
  EXPECT_EQ(account.value.as_object().begin()->key(), "status");
  EXPECT_EQ(account.value.at("status"), 200) << json::serialize(account.value);
  EXPECT_TRUE(account.value.at("json").is_object());

  // The terminal: typing, a resize, the size the shell sees.
  Outcome opened = app.call("ws_open", json::object{{"ip", "local"},
                                                    {"path", "/v1/terminal?shell=/bin/bash&cols=100&rows=30"},
                                                    {"onEvent", json::object{{"channel", 5}}}});
  ASSERT_TRUE(opened.ok) << opened.error << real.daemon->drain();
  // The first socket of this App has id 1, which the calls below use.
  EXPECT_EQ(opened.value, 1);
  // Read without waiting: the open event must have reached the page by the time ws_open answers.
  EXPECT_EQ(app.page.messages(5).at(0), json::parse(R"({"kind":"open"})"));
  // Keys travel as binary messages in base64, while a text message carries a control request such
  // as the resize below.
  auto typed = [&](std::string_view keys) {
    Outcome sent = app.call("ws_send", json::object{{"id", 1}, {"kind", "binary"},
                                                    {"data", crypto::base64_encode(crypto::as_bytes(keys))}});
    EXPECT_TRUE(sent.ok) << sent.error;
  };
  // The terminal echoes the typed line, but that holds `$((6*7))`. "bridge-42" can come only from
  // a shell that worked out the sum.
  typed("echo bridge-$((6*7))\n");
  EXPECT_TRUE(output_shows(app.page, 5, "bridge-42")) << terminal_output(app.page, 5);
  // `stty size` prints rows before columns, so cols=100 and rows=30 from the path read back as "30
  // 100".
  typed("stty size\n");
  EXPECT_TRUE(output_shows(app.page, 5, "30 100")) << terminal_output(app.page, 5);
  Outcome resized = app.call("ws_send", json::object{{"id", 1}, {"kind", "text"},
                                                     {"data", R"({"type":"resize","cols":120,"rows":40})"}});
  EXPECT_TRUE(resized.ok) << resized.error;
  // Sent after the resize on the same socket, so the shell must now see 40 rows and 120 columns.
  typed("stty size\n");
  EXPECT_TRUE(output_shows(app.page, 5, "40 120")) << terminal_output(app.page, 5);
  EXPECT_TRUE(app.call("ws_close", json::object{{"id", 1}}).ok);
  // The open event is there already, so `events` is not empty and back() is valid in the loop
  // below.
  auto events = app.page.wait(5, 0, 1ms);
  // Output of the shell may still come in after ws_close, so the loop goes on until the last event
  // is the close.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until && events.back().at("kind") != "close";
       std::this_thread::sleep_for(20ms))
    events = app.page.messages(5);
  // "closed" is the reason for an end that the page asked for; an end that comes from the peer
  // reads "closed by remote".
  EXPECT_EQ(events.back(), json::parse(R"({"kind":"close","reason":"closed"})"));
  EXPECT_EQ(app.call("ws_send", json::object{{"id", 1}, {"kind", "text"}, {"data", "x"}}).error, "socket closed");
}

// ---- WebSocket peers ----

std::vector<json::value> until_closed(test::RecordingPage& page, std::uint64_t channel) {
  // After 20 s without a close this returns whatever has come, so the callers check the number of
  // events or the last one and do not hang.
  std::vector<json::value> events;
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    events = page.messages(channel);
    if (!events.empty() && events.back().at("kind") == "close") break;
  }
  return events;
}

TEST(BridgeCommands, WebSocketsPassMessagesAndEndOnceWithTheirReason) {
  Peer peer({test::peer_script("ws_peer.py").string(), "7313"});
  App app;
  auto open = [&](std::string path, std::uint64_t channel) {
    return app.call("ws_open", json::object{{"ip", "local"}, {"path", std::move(path)},
                                            {"onEvent", json::object{{"channel", channel}}}});
  };
  // Refusals take no id.
  struct Refusal {
    std::string path, error;
  };
  // A refusal whose body is JSON gives its code and its message, as in "http_403:forbidden: not
  // from here". Without such a body the code stays empty, which is why "http_500::" has two
  // colons.
  const Refusal refusals[] = {
      {"/v1/refuse-json", "http_403:forbidden: not from here"},
      {"/v1/refuse-plain", "http_500:: j8d refused the connection (500)"},
      {"/v1/../x", "bad_request: invalid daemon path '/v1/../x'"},
  };
  // The refusals share channel 90, which must stay silent: a refused upgrade is the error of the
  // command and not an event on the page.
  for (const auto& r : refusals) EXPECT_EQ(open(r.path, 90).error, r.error) << r.path;
  EXPECT_TRUE(app.page.messages(90).empty());

  // Echo: in order, text and binary, an empty binary message; the Host
  // header names the daemon's port, and no Origin is sent.
  Outcome echo = open("/v1/echo", 1);
  ASSERT_TRUE(echo.ok) << echo.error;
  EXPECT_EQ(echo.value, 1);
  EXPECT_EQ(peer.line().value_or(""), "upgrade /v1/echo 127.0.0.1:7313");
  // "aGk" is the base64 of "hi" without its closing "=". The strict reader refuses it, and the
  // socket stays open for the messages that follow.
  EXPECT_EQ(app.call("ws_send", json::object{{"id", 1}, {"kind", "binary"}, {"data", "aGk"}}).error, "Invalid padding");
  // An empty kind counts as text, so "two" comes back as a text event. The peer ends the
  // connection after it has echoed "bye".
  for (auto [kind, data] : {std::pair<const char*, const char*>{"text", "one"}, {"binary", "AAEC/w=="}, {"binary", ""},
                            {"", "two"}, {"text", "bye"}}) {
    Outcome sent = app.call("ws_send", json::object{{"id", 1}, {"kind", kind}, {"data", data}});
    EXPECT_TRUE(sent.ok) << sent.error;
  }
  auto events = until_closed(app.page, 1);
  // The lists are compared whole, so a repeated or additional event fails as well: one open, the
  // five echoes in the order they were sent, and one close.
  std::vector<json::value> want = {
      json::parse(R"({"kind":"open"})"),           json::parse(R"({"kind":"text","data":"one"})"),
      json::parse(R"({"kind":"binary","data":"AAEC/w=="})"), json::parse(R"({"kind":"binary","data":""})"),
      json::parse(R"({"kind":"text","data":"two"})"), json::parse(R"({"kind":"text","data":"bye"})"),
      json::parse(R"({"kind":"close","reason":"closed by remote"})")};
  EXPECT_EQ(events, want);

  // The daemon's close, whatever its code, and pings give no event.
  ASSERT_TRUE(open("/v1/close", 2).ok);
  events = until_closed(app.page, 2);
  want = {json::parse(R"({"kind":"open"})"), json::parse(R"({"kind":"text","data":"hi"})"),
          json::parse(R"({"kind":"binary","data":""})"), json::parse(R"({"kind":"close","reason":"closed by remote"})")};
  EXPECT_EQ(events, want);

  // A message over 64 MiB ends the socket with the client's reason.
  ASSERT_TRUE(open("/v1/big", 3).ok);
  events = until_closed(app.page, 3);
  // The open and the close, and nothing between them: the oversized message is not passed on, not
  // even in part.
  ASSERT_EQ(events.size(), 2u);
  // The wording of this reason comes from the WebSocket client, so the test rules out the two
  // reasons of an ordinary end and an empty text, and does not fix the rest.
  EXPECT_NE(events[1].at("reason"), "closed by remote");
  EXPECT_NE(events[1].at("reason"), "closed");
  EXPECT_FALSE(events[1].at("reason").as_string().empty());

  // A connection dropped without a Close frame.
  ASSERT_TRUE(open("/v1/drop", 4).ok);
  events = until_closed(app.page, 4);
  // To the page a lost connection looks the same as a Close from the peer, so the third event
  // carries the same reason as in the cases above.
  ASSERT_EQ(events.size(), 3u) << json::serialize(json::value_from(events));
  EXPECT_EQ(events[2].at("reason"), "closed by remote");

  // Our close: queued messages first, then a Close with no code; the
  // socket's id is dead after it, and a second close is harmless.
  Outcome wait = open("/v1/wait", 6);
  ASSERT_TRUE(wait.ok) << wait.error;
  // The echo, close, big and drop sockets took the ids 1 to 4, so this one must be 5, as the last
  // line of the test checks.
  std::uint64_t id = wait.value.to_number<std::uint64_t>();
  // Skips what the earlier sockets left in the peer's output, up to the upgrade of this one, so
  // that the two lines read further down belong to this socket. A silence of 300 ms ends the loop
  // too.
  while (auto line = peer.line(300ms)) {
    if (*line == "upgrade /v1/wait 127.0.0.1:7313") break;
  }
  ASSERT_TRUE(app.call("ws_send", json::object{{"id", id}, {"kind", "text"}, {"data", "queued"}}).ok);
  ASSERT_TRUE(app.call("ws_close", json::object{{"id", id}}).ok);
  EXPECT_TRUE(app.call("ws_close", json::object{{"id", id}}).ok);
  events = until_closed(app.page, 6);
  EXPECT_EQ(events.back(), json::parse(R"({"kind":"close","reason":"closed"})"));
  // The six bytes of "queued" arrived although the close followed at once. The 1005 on the next
  // line is the code that WebSocket libraries report for a Close frame without a status.
  EXPECT_EQ(peer.line().value_or(""), "got text 6");
  EXPECT_EQ(peer.line().value_or(""), "closed 1005");
  // An id that was never given out is accepted as well, so closing needs no check by the page;
  // sending to a dead id is an error, as the next line shows.
  EXPECT_TRUE(app.call("ws_close", json::object{{"id", 999}}).ok);
  EXPECT_EQ(app.call("ws_send", json::object{{"id", id}, {"kind", "text"}, {"data", "x"}}).error, "socket closed");
  // Ids grow by one per open socket; the refusals took none.
  EXPECT_EQ(id, 5u);
}

// A busy socket's messages reach the page in runs of several, in order, and
// the socket's end comes after its last message, whichever way it ends. One
// thread reads them and hands them over: none wakes another for each frame.
TEST(BridgeCommands, AWebSocketsBurstReachesThePageInRunsInOrderAndEndsLast) {
  constexpr std::size_t kBurst = 3000;  // the peer's BURST
  Peer peer({test::peer_script("ws_peer.py").string(), "7313"});
  App app;
  struct Case {
    std::string path;
    bool by_remote;  // a Close, else the client's error for the oversized message
  };
  const Case cases[] = {{"/v1/burst-close", true}, {"/v1/burst-big", false}};
  // Each case gets a channel of its own, 21 and then 22, so that the counts and threads of one are
  // not mixed with those of the other.
  std::uint64_t channel = 20;
  for (const auto& c : cases) {
    ++channel;
    Outcome opened = app.call("ws_open", json::object{{"ip", "local"}, {"path", c.path},
                                                      {"onEvent", json::object{{"channel", channel}}}});
    ASSERT_TRUE(opened.ok) << opened.error;
    auto events = until_closed(app.page, channel);
    // The open, 3000 messages and the close make 3002 events, so a lost or doubled message shows
    // here before the contents are compared.
    ASSERT_EQ(events.size(), kBurst + 2) << c.path;
    EXPECT_EQ(events.front(), json::parse(R"({"kind":"open"})"));
    // Counts the mismatches but prints only the first, so that one lost message does not fill the
    // log with thousands of failures.
    std::size_t wrong = 0;
    for (std::size_t i = 0; i < kBurst; ++i) {
      std::string bytes;
      // Message i is its own number in eight digits, 128 times over, which makes 1024 bytes:
      // message 7 is "00000007" repeated. A message out of place or mixed with its neighbour
      // cannot match.
      for (int k = 0; k < 128; ++k) bytes += fmt::format("{:08}", i);
      json::value want = {{"kind", "binary"}, {"data", crypto::base64_encode(crypto::as_bytes(std::string_view(bytes)))}};
      if (events[i + 1] != want && wrong++ == 0) ADD_FAILURE() << c.path << ": message " << i << " is " << events[i + 1];
    }
    EXPECT_EQ(wrong, 0u) << c.path;
    const json::object& end = events.back().as_object();
    EXPECT_EQ(end.at("kind"), "close") << c.path;
    if (c.by_remote) {
      EXPECT_EQ(end.at("reason"), "closed by remote");
    } else {
      // The oversized message ends this case from the app's side, so the reason is the client's
      // own text. As above, it must not be the peer's close and must not be empty.
      EXPECT_NE(end.at("reason"), "closed by remote");
      EXPECT_FALSE(end.at("reason").as_string().empty());
    }
    // run_threads is read straight from the page here and not through one of its methods, so the
    // page's mutex must be held. The lock ends with the loop body, before the next case needs the
    // page.
    std::lock_guard lock(app.page.mutex);
    EXPECT_EQ(app.page.run_threads[channel].size(), 1u) << c.path;
  }
  std::lock_guard lock(app.page.mutex);
  // Looked at once, over both cases. A longest run of 1 would mean that each message was handed to
  // the page alone.
  EXPECT_GT(app.page.longest_run, 1u);
}

TEST(BridgeCommands, WebSocketsToNothingOrToAForeignListener) {
  // There is no peer in this part, so nothing listens on 7313. The rest of the error text depends
  // on the system, and so the start alone is compared.
  App app;
  Outcome none = app.call("ws_open", json::object{{"ip", "local"}, {"path", "/v1/terminal"},
                                                  {"onEvent", json::object{{"channel", 1}}}});
  EXPECT_TRUE(none.error.starts_with("unreachable: ")) << none.error;
  // A "connect:" address is reached through the J8 on this computer, so the error names this
  // computer and not the one that was asked for.
  Outcome connect = app.call("ws_open", json::object{{"ip", "connect:abc"}, {"path", "/v1/terminal"},
                                                     {"onEvent", json::object{{"channel", 1}}}});
  EXPECT_TRUE(connect.error.starts_with("unreachable: could not reach J8 on this computer")) << connect.error;
  EXPECT_TRUE(app.page.messages(1).empty());
  // A listener of another account hears nothing of the upgrade.
  ASSERT_TRUE(::getpwnam("j8sectest") ||
              process::run_capture({"useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", "j8sectest"})
                  .status.success());
  {
    // The address and port are the right ones and only the owner differs, so the refusal rests on
    // the account behind the listener. `runuser` needs root, as `useradd` above does.
    Peer foreign({test::peer_script("listen_peer.py").string(), "7313"}, {"runuser", "-u", "j8sectest", "--"});
    Outcome refused = app.call(
        "ws_open", json::object{{"ip", "local"}, {"path", "/v1/terminal"}, {"onEvent", json::object{{"channel", 2}}}});
    EXPECT_TRUE(
        refused.error.starts_with("j8d_down: refusing 127.0.0.1:7313: the program listening there belongs to "
                                  "another account"))
        << refused.error;
    // The listener reports how many bytes a connection brought. The app may connect in order to
    // look at the owner, but each connection seen must have carried 0 bytes; no line at all is
    // fine too.
    for (int i = 0; i < 2; ++i) {
      auto line = foreign.line(10s);
      if (!line) break;
      EXPECT_EQ(*line, "got 0");
    }
    EXPECT_TRUE(app.page.messages(2).empty());
  }
  // The listener, killed with its runuser, may still be ending: the tests
  // after this one find nothing on the port.
  bool gone = false;
  // Up to 500 tries with 10 ms between them, so about 5 s at least before giving up.
  for (int i = 0; i < 500 && !gone; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(7313);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Only ECONNREFUSED shows that nobody listens; another error keeps the loop going. errno is
    // read before close(), which could change it.
    gone = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno == ECONNREFUSED;
    ::close(fd);
    if (!gone) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(gone) << "the foreign listener still holds 127.0.0.1:7313";
}

// ---- device lists ----

TEST(BridgeCommands, DirectDevicesSaysWhyThereIsNoList) {
  App app;
  Outcome down = app.call("direct_devices");
  // Having no list is an answer and not an error: the call succeeds, and `available` and `reason`
  // tell the page what to show.
  ASSERT_TRUE(down.ok) << down.error;
  EXPECT_EQ(down.value.at("available"), false);
  EXPECT_EQ(down.value.at("reason"), "j8d_down");
  EXPECT_TRUE(down.value.at("detail").as_string().starts_with("J8 is not running on this computer. unreachable: "))
      << down.value.at("detail");
  // Comparing two JSON objects ignores the order of their keys, so the order is checked on its own
  // here.
  std::vector<std::string> order;
  for (auto& m : down.value.as_object()) order.emplace_back(m.key());
  EXPECT_EQ(order, (std::vector<std::string>{"available", "reason", "detail", "self_id", "self_name", "devices"}));

  // This daemon's connect status says one device, the dial port another.
  fs::test::TempDir dir;
  // The arguments of the script are its port, the device id it gives at /v1/connect and the id it
  // gives at /v1/connect/status. Any other path it does not know gets an empty object.
  e2e::write_script(dir.path(), "connect_peer.py", R"(#!/usr/bin/python3
import http.server, json, sys
ANSWERS = {"/v1/connect": {"state": "up", "device_id": sys.argv[2]},
           "/v1/connect/status": {"state": "up", "device_id": sys.argv[3]},
           "/v1/connect/devices": {"self": {"id": "me", "name": "Desk"},
                                   "devices": [{"id": "k.1"}, {"id": "k2", "name": "Kit", "lan_seen_s_ago": 42}]}}
class H(http.server.BaseHTTPRequestHandler):
    def log_message(self, *a): pass
    def do_GET(self):
        body = json.dumps(ANSWERS.get(self.path, {})).encode()
        self.send_response(200); self.send_header("Content-Length", str(len(body))); self.end_headers()
        self.wfile.write(body)
s = http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), H)
print("ready", flush=True)
s.serve_forever()
)");
  std::string peer_path = (dir.path() / "connect_peer.py").string();
  {
    // Port 7313 says that this computer is device A while the dial port 7314 says B, so the two do
    // not belong together and the list is refused as "not_ours".
    Peer daemon({peer_path, "7313", "A", "A"});
    Peer dial({peer_path, "7314", "B", "B"});
    Outcome foreign = app.call("direct_devices");
    EXPECT_EQ(foreign.value.at("reason"), "not_ours");
    EXPECT_TRUE(foreign.value.at("detail").as_string().starts_with(
        "The R8 Aririre port on this computer is not answered by J8. Something other than J8"));
  }
  // The pair above ended with its block, which frees both ports for these two. Now both sides name
  // device A and the list is read.
  Peer daemon({peer_path, "7313", "A", "A"});
  Peer dial({peer_path, "7314", "A", "A"});
  Outcome listed = app.call("direct_devices");
  ASSERT_TRUE(listed.ok) << listed.error;
  // The entry "k.1" is left out. For "k2" the fields the daemon did not send are filled in, `os`
  // with an empty text and the others with null, so the page finds the same fields in each entry.
  EXPECT_EQ(listed.value, json::parse(R"({"available":true,"reason":null,"detail":null,"self_id":"me",)"
                                      R"("self_name":"Desk","devices":[{"id":"k2","name":"Kit","os":"",)"
                                      R"("policy_key":null,"lan_address":null,"lan_seen_s_ago":42}]})"));
}

TEST(BridgeCommands, TailscaleStatusRunsTheProgramFirstOnPath) {
  fs::test::TempDir dir;
  App app;
  {
    // PATH names a folder that was not made, so the lookup finds no program. The block puts PATH
    // back before the cases below set their own.
    ScopedEnv path("PATH", (dir.path() / "empty").string());
    EXPECT_TRUE(app.call("tailscale_status").error.starts_with("tailscale_missing: Tailscale is not installed."));
  }
  struct Case {
    std::string script, error;
  };
  // The standard error text is the message when there is no JSON. A stopped backend is an error
  // although the program exits with 0, and the last case succeeds although it exits with 3: the
  // output decides, not the exit code.
  const Case cases[] = {
      {"echo 'not logged in' >&2\nexit 1", "tailscale_error: not logged in"},
      {"echo '{\"BackendState\":\"Stopped\"}'", "tailscale_stopped: Tailscale is Stopped. Open Tailscale and sign in."},
      {R"(echo '{"BackendState":"Running","Self":{"HostName":"me","TailscaleIPs":["100.64.0.1"]}}'; exit 3)", ""},
  };
  for (const auto& c : cases) {
    e2e::write_script(dir.path() / "bin", "tailscale", c.script);
    ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    Outcome out = app.call("tailscale_status");
    EXPECT_EQ(out.error, c.error) << c.script;
    if (c.error.empty()) {
      // The answer names the full path of the program, which shows that the script in the test's
      // folder ran and not one installed on the machine.
      EXPECT_EQ(out.value.at("binary"), json::value((dir.path() / "bin" / "tailscale").string()));
      EXPECT_EQ(out.value.at("devices").at(0).at("name"), "me");
    }
  }
}

// ---- account_join and the sign-in, with a `j8` of the test's own ----

TEST(BridgeCommands, JoiningReadsTheCheckCodeOrTheLastWords) {
  fs::test::TempDir dir;
  App app;
  const std::string code = "j8j3." + std::string(30, 'Q');
  struct Case {
    std::string script;
    json::value outcome;
  };
  // "AB12   (say it)" gives the check code "AB12", but "ABCDE" is not taken for one, so that run
  // fails with its last line as the message even though it exits with 0. In the third case the
  // last line of standard error that is not blank wins over standard output, and its repeated
  // "Error:" and outer spaces are cut.
  const Case cases[] = {
      {"read c; echo \"$c $*\" > \"$0.in\"; echo 'This computer: Desk'; echo 'Check code: AB12   (say it)'; "
       "echo 'Fingerprint: f00d'",
       json::parse(R"({"ok":true,"check":"AB12","fingerprint":"f00d","name":"Desk","error":null,"message":null})")},
      {"echo 'Check code: ABCDE'",
       json::parse(R"({"ok":false,"check":null,"fingerprint":null,"name":null,"error":"failed",)"
                   R"("message":"Check code: ABCDE"})")},
      {"echo out; echo 'Error: Error:  the code expired  ' >&2; echo '  ' >&2; exit 2",
       json::parse(R"({"ok":false,"check":null,"fingerprint":null,"name":null,"error":"failed",)"
                   R"("message":"the code expired"})")},
      {"exit 1", json::parse(R"({"ok":false,"check":null,"fingerprint":null,"name":null,"error":"failed",)"
                             R"("message":"j8 stopped without saying why"})")},
  };
  for (const auto& c : cases) {
    e2e::write_script(dir.path(), "j8", c.script);
    // Names the program that the command starts, so the script of this case runs in place of the
    // installed `j8`.
    ScopedEnv program("J8_PROGRAM", (dir.path() / "j8").string());
    ScopedEnv leak("J8_JOIN_CODE", "secret");
    // The code and the name are given with spaces round them; the record read after the loop shows
    // that the child got both without them.
    Outcome out = app.call("account_join", json::object{{"code", "  " + code + " "}, {"name", " Desk "}});
    // A join that failed still answers: `ok` inside the value tells how it went, while the
    // outcome's own error is kept for calls that were refused.
    ASSERT_TRUE(out.ok) << out.error;
    EXPECT_EQ(out.value, c.outcome) << c.script;
  }
  // The first case wrote this file: `$c` is the line it read from standard input and `$*` its
  // arguments. The code is therefore seen to come by standard input and to be absent from the
  // arguments, where other users of the machine could read it.
  std::ifstream in(dir.path() / "j8.in");
  std::string seen;
  std::getline(in, seen);
  EXPECT_EQ(seen, code + " account join --code-stdin --name Desk");
  // A bad code runs nothing; a bad name fails.
  e2e::write_script(dir.path(), "j8", "touch \"$0.ran\"");
  ScopedEnv program("J8_PROGRAM", (dir.path() / "j8").string());
  // Trimming touches the ends alone, so the space inside makes the code bad. The script would
  // leave a marker file if it were started.
  Outcome bad = app.call("account_join", json::object{{"code", "j8j3.abc def" + std::string(20, 'Q')}});
  EXPECT_EQ(bad.value.at("error"), "bad_code");
  EXPECT_FALSE(stdfs::exists(dir.path() / "j8.ran"));
  EXPECT_EQ(app.call("account_join", json::object{{"code", code}, {"name", "a\tb"}}).error,
            "bad_request: that is not a computer name");
}

// wait() takes the index of the last event wanted, so four events mean index 3. `n` must be at
// least 1, as 0 would wrap round to a huge index.
std::vector<json::value> wait_events(test::RecordingPage& page, std::uint64_t channel, std::size_t n) {
  return page.wait(channel, n - 1);
}

// Signal 0 is not delivered; it asks whether the process exists. A process that has ended but was
// not yet reaped still exists, so true also means that someone has collected it. Gives up after 10
// s.
bool process_gone(pid_t pid) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    if (::kill(pid, 0) != 0) return true;
  }
  return false;
}

// The script may have made the file and not yet written to it, so a file without a positive number
// is read again. 0 after 10 s means that no pid came.
pid_t read_pid(const stdfs::path& file) {
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    std::ifstream in(file);
    pid_t pid = 0;
    if (in >> pid && pid > 0) return pid;
  }
  return 0;
}

TEST(BridgeCommands, TheSignInTurnsTheChildsLinesIntoEvents) {
  fs::test::TempDir dir;
  App app;
  // Codes are read from standard input and answered; noise is skipped.
  e2e::write_script(dir.path(), "j8", R"(echo "$*" > "$0.args"
echo '{"event":"started"}'
echo 'plain text'
echo '[1]'
echo '{"event":"code_needed"}'
read c; echo "$c" >> "$0.codes"
echo '{"event":"code_rejected","tries_left":25}'
read c; echo "$c" >> "$0.codes"
echo '{"event":"code_rejected","tries_left":-1}'
read c; echo "$c" >> "$0.codes"
echo '  {"event":"failed","message":"The service is LIMITING requests"}  '
sleep 30)");
  ScopedEnv program("J8_PROGRAM", (dir.path() / "j8").string());
  ASSERT_TRUE(app.call("login_start", json::object{{"email", "Ann@Example.org"}, {"onEvent", json::object{{"channel", 3}}}}).ok);
  // code_needed is the first event on the channel, so "started", the plain line and the JSON array
  // before it were passed over.
  EXPECT_EQ(wait_events(app.page, 3, 1).at(0), json::parse(R"({"event":"code_needed"})"));
  // Spaces and the hyphen are taken out: " 123-456 " reaches the child as "123456", as the
  // recorded codes show at the end. The space inside "111 111" below goes the same way.
  EXPECT_TRUE(app.call("login_code", json::object{{"code", " 123-456 "}}).ok);
  // The number of tries is held between 0 and 10: the child's 25 reads as 10 here, and its -1
  // reads as 0 in the next rejection.
  EXPECT_EQ(wait_events(app.page, 3, 2).at(1), json::parse(R"({"event":"code_rejected","tries_left":10})"));
  EXPECT_TRUE(app.call("login_code", json::object{{"code", "654321"}}).ok);
  EXPECT_EQ(wait_events(app.page, 3, 3).at(2), json::parse(R"({"event":"code_rejected","tries_left":0})"));
  EXPECT_TRUE(app.call("login_code", json::object{{"code", "111 111"}}).ok);
  // The kind is taken from the words of the message whatever their case, so "LIMITING" gives
  // "busy". The page gets the kind and not the message, and the spaces round the child's line do
  // no harm.
  EXPECT_EQ(wait_events(app.page, 3, 4).at(3), json::parse(R"({"event":"failed","kind":"busy"})"));
  // A final event: the child's input is closed and it is ended within 5 s.
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(app.call("login_code", json::object{{"code", "222222"}}).error, "no_signin: the sign-in has ended");
  // Still four events: ending the child after a final event must not add a "stopped" of its own.
  EXPECT_EQ(app.page.messages(3).size(), 4u);
  std::ifstream args(dir.path() / "j8.args");
  std::string line;
  std::getline(args, line);
  EXPECT_EQ(line, "account signin --email=Ann@Example.org --json");
  std::ifstream codes(dir.path() / "j8.codes");
  std::string all((std::istreambuf_iterator<char>(codes)), {});
  // One line for each code the child read, with its newline. The "222222" sent after the end is
  // not among them.
  EXPECT_EQ(all, "123456\n654321\n111111\n");
  EXPECT_EQ(app.call("login_start", json::object{{"email", "a b@c.d"}, {"onEvent", json::object{{"channel", 4}}}}).error,
            "bad_email: that does not look like an email address");
}

TEST(BridgeCommands, ASignInEndsItsChildOnCancelRestartAndExit) {
  fs::test::TempDir dir;
  auto app = std::make_unique<App>();
  // The background `sleep` is a process below the script, and a signal to the script alone would
  // leave it running. The time in the pid file's name gives each start its own file, while
  // `j8.child` is overwritten and must be read before the next start. Both are written before
  // code_needed is printed, so they are there once that event arrives.
  e2e::write_script(dir.path(), "j8", R"sh(echo $$ > "$0.pid.$(date +%s%N)"
sleep 60 &
echo $! > "$0.child"
echo '{"event":"code_needed"}'
wait)sh");
  ScopedEnv program("J8_PROGRAM", (dir.path() / "j8").string());
  // Finds the pid of each start so far. A directory is listed in no fixed order, so the callers
  // must not take the first entry for the older process.
  auto pids = [&] {
    std::vector<pid_t> out;
    for (auto& e : stdfs::directory_iterator(dir.path()))
      if (e.path().filename().string().starts_with("j8.pid.")) out.push_back(read_pid(e.path()));
    return out;
  };
  ASSERT_TRUE(app->call("login_start", json::object{{"email", "a@b.c"}, {"onEvent", json::object{{"channel", 1}}}}).ok);
  wait_events(app->page, 1, 1);
  pid_t first = pids().at(0);
  pid_t first_child = read_pid(dir.path() / "j8.child");
  // A second start ends the first child; its channel never hears "stopped".
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(app->call("login_start", json::object{{"email", "a@b.c"}, {"onEvent", json::object{{"channel", 2}}}}).ok);
  wait_events(app->page, 2, 1);
  EXPECT_TRUE(process_gone(first));
  EXPECT_TRUE(process_gone(first_child)) << "the whole process group ends";
  // Leaves half a second for a late event on the first channel; it must still hold its code_needed
  // and nothing else.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(app->page.messages(1).size(), 1u);
  // Exit: the second child's group is ended before shutdown returns.
  pid_t second_child = read_pid(dir.path() / "j8.child");
  auto ps = pids();
  ASSERT_EQ(ps.size(), 2u);
  // Picks the pid that is not the first one, as the order of the listing says nothing about age.
  pid_t second = ps[0] == first ? ps[1] : ps[0];
  app->bridge.shutdown();
  // Looked at once and without polling, since shutdown itself must wait until the script has ended
  // and been reaped. The `sleep` below it is not the app's own child, so it gets time to be
  // collected.
  EXPECT_NE(::kill(second, 0), 0);
  EXPECT_TRUE(process_gone(second_child));
  EXPECT_EQ(app->page.messages(2).size(), 1u) << "a cancelled sign-in sends nothing more";
}

TEST(BridgeCommands, AChildThatStopsWithoutAFinalEventIsStopped) {
  fs::test::TempDir dir;
  App app;
  // The script goes on with a "failed" after "signed_in" and then stays alive, so both the order
  // of the events and the end of the child are left to the app.
  e2e::write_script(dir.path(), "j8", R"(echo '{"event":"code_needed"}'
echo '{"event":"signed_in"}'
echo '{"event":"failed"}'
sleep 30)");
  ScopedEnv program("J8_PROGRAM", (dir.path() / "j8").string());
  ASSERT_TRUE(app.call("login_start", json::object{{"email", "a@b.c"}, {"onEvent", json::object{{"channel", 1}}}}).ok);
  auto events = wait_events(app.page, 1, 2);
  // Two events have come by now; this second gives a third one the time to show itself.
  std::this_thread::sleep_for(1s);
  // After signed_in a final event is not passed on.
  EXPECT_EQ(app.page.messages(1),
            (std::vector<json::value>{json::parse(R"({"event":"code_needed"})"), json::parse(R"({"event":"signed_in"})")}));
  // This script asks for a code and exits. No final event came from the child, so the app adds a
  // "failed" of the kind "stopped" itself, and the page does not wait for ever.
  e2e::write_script(dir.path(), "j8", R"(echo '{"event":"code_needed"}')");
  ASSERT_TRUE(app.call("login_start", json::object{{"email", "a@b.c"}, {"onEvent", json::object{{"channel", 2}}}}).ok);
  events = wait_events(app.page, 2, 2);
  EXPECT_EQ(events, (std::vector<json::value>{json::parse(R"({"event":"code_needed"})"),
                                              json::parse(R"({"event":"failed","kind":"stopped"})")}));
}

// ---- the approver ----

TEST(BridgeCommands, TheApproverKeyLivesInTheKeyringAndSignsWhatNaClVerifies) {
  fs::test::TempDir dir;
  e2e::Keyring keyring(dir.path() / "keyring");
  // Points the system keystore at the test's own keyring, so that the key of the person running
  // the tests is neither read nor replaced.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", keyring.address);
  std::string pubkey;
  {
    App app(platform::system_keystore());
    Outcome info = app.call("approver_info");
    ASSERT_TRUE(info.ok) << info.error;
    pubkey = std::string(info.value.at("pubkey").as_string());
    // 32 bytes in base64 are 11 groups of 4 characters, so 44 with the padding. The stored seed
    // below has the same length for the same reason.
    EXPECT_EQ(pubkey.size(), 44u);
    EXPECT_EQ(info.value.at("fingerprint").as_string().size(), 16u);
    std::string stored = keyring.lookup("ded.i8.stream", "approver_seed");
    EXPECT_EQ(stored.size(), 44u) << stored;
    // The seed's public half is the key the app shows: NaCl says so.
    auto r = e2e::run({"/usr/bin/python3", "-c",
                       "import sys,base64,nacl.signing\n"
                       "k=nacl.signing.SigningKey(base64.b64decode(sys.argv[1]))\n"
                       "print(base64.b64encode(bytes(k.verify_key)).decode())\n",
                       stored});
    EXPECT_EQ(r.out, pubkey + "\n") << r.err;
    // A reset that is not confirmed keeps the key; a confirmed one makes a new one.
    app.dialogs.answers = {false};
    EXPECT_EQ(app.call("approver_reset").error, "cancelled: the key was kept");
    EXPECT_EQ(app.call("approver_info").value.at("pubkey"), json::value(pubkey));
  }
  {
    // A new App over the same keyring. It shares no memory with the first, so an equal public key
    // must have been worked out again from the stored seed.
    App again(platform::system_keystore());
    EXPECT_EQ(again.call("approver_info").value.at("pubkey"), json::value(pubkey)) << "the key outlives the run";
    again.dialogs.answers = {true};
    Outcome reset = again.call("approver_reset");
    ASSERT_TRUE(reset.ok) << reset.error;
    EXPECT_NE(reset.value.at("pubkey"), json::value(pubkey));
    EXPECT_NE(keyring.lookup("ded.i8.stream", "approver_seed").size(), 0u);
  }
  // What is stored is read strictly.
  struct Case {
    std::string stored, error;
  };
  // A closing newline is accepted. 43 characters lack the final "=", so the text is no longer
  // whole base64, and 31 bytes decode well but are one short of a seed.
  const Case cases[] = {
      {crypto::base64_encode(crypto::Bytes(32, 7)) + "\n", ""},
      {crypto::base64_encode(crypto::Bytes(32, 7)).substr(0, 43), "keychain: stored approver key is corrupt"},
      {crypto::base64_encode(crypto::Bytes(31, 7)), "keychain: stored approver key has the wrong length"},
  };
  for (const auto& c : cases) {
    // A store and an App for each case: the bridge keeps the key once it has read it, and a key
    // kept from the case before would hide what is stored now.
    auto store = platform::memory_keystore();
    store->write("ded.i8.stream", "approver_seed", c.stored);
    App app(std::shared_ptr<platform::Keystore>(std::move(store)));
    EXPECT_EQ(app.call("approver_info").error, c.error);
  }
}

TEST(BridgeCommands, DecisionsAreCheckedBeforeAnythingIsAsked) {
  App app;
  struct Case {
    json::object args;
    std::string error;
  };
  auto d = [](std::string ip, std::string id, std::string decision, bool signed_) {
    return json::object{{"ip", ip}, {"id", id}, {"decision", decision}, {"remember", false}, {"signed", signed_}};
  };
  // The decision is compared with its case, an id may hold neither 65 characters nor a dot, a
  // signed decision needs an IPv4 address, and an account computer's id must not hold a dot. The
  // last row passes these checks and fails because nothing listens here.
  const Case cases[] = {
      {d("local", "r1", "Approve", false), "bad_request: decision must be approve or deny"},
      {d("local", std::string(65, 'r'), "approve", false), "bad_request: bad approval id"},
      {d("local", "r.1", "approve", false), "bad_request: bad approval id"},
      {d("local", "r1", "approve", true), "bad_request: 'local' is not an IP address"},
      {d("fd7a:115c:a1e0::1", "r1", "approve", true),
       "unsupported: approvals are signed for a machine's IPv4 tailnet address"},
      {d("connect:a.b", "r1", "deny", false), "bad_request: that is not an account computer id"},
      {d("local", "r1", "approve", false),
       "unreachable: could not connect to j8d (is J8 running on that machine?)"},
  };
  for (const auto& c : cases) EXPECT_EQ(app.call("approver_decide", c.args).error, c.error) << json::serialize(c.args);
  // None of the refusals got as far as a dialog, the unreachable daemon included.
  EXPECT_TRUE(app.dialogs.asked.empty());
  // R8 Aririre with nothing running here: the connect check's message.
  Outcome connect = app.call("approver_decide", d("connect:abc", "r1", "deny", true));
  EXPECT_TRUE(connect.error.starts_with("unreachable: unreachable: could not reach J8 on this computer"))
      << connect.error;
}

TEST(BridgeCommands, AVersionTwoDecisionIsSignedAfterTheDialogAndPresenceAndVerifiesWithNaCl) {
  // A tailnet computer of the test's own network: desk at 100.64.0.7.
  auto added = e2e::run({"ip", "addr", "add", "100.64.0.7/32", "dev", "lo"});
  // "File exists" means that an earlier run left the address on the loopback device, which serves
  // as well as adding it. Adding it needs root.
  ASSERT_TRUE(added.status.success() || added.err.find("File exists") != std::string::npos) << added.err;
  fs::test::TempDir dir;
  // Both computers have UserID 7, so desk counts as one of the person's own, and its name in the
  // dialogs comes from this list.
  e2e::write_script(dir.path() / "bin", "tailscale", R"(echo '{"BackendState":"Running",
 "Self":{"HostName":"me","TailscaleIPs":["100.64.0.1"],"UserID":7},
 "Peer":{"d":{"HostName":"desk","DNSName":"desk.tail.ts.net.","TailscaleIPs":["100.64.0.7"],"UserID":7,"Online":true}}}')");
  ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  App app;
  Outcome info = app.call("approver_info");
  ASSERT_TRUE(info.ok) << info.error;
  // The peer is told the app's public key when it starts, so the key must be read first. It checks
  // each signature against that key and prints the result.
  Peer desk({test::peer_script("approval_peer.py").string(), "100.64.0.7", std::string(info.value.at("pubkey").as_string())});
  auto decide = [&](std::string decision, bool remember) {
    return app.call("approver_decide", json::object{{"ip", "100.64.0.7"}, {"id", "r1"}, {"decision", decision},
                                                    {"remember", remember}, {"signed", true}});
  };
  // A denial is signed at once: no dialog, no presence.
  Outcome denied = decide("deny", true);
  ASSERT_TRUE(denied.ok) << denied.error;
  EXPECT_EQ(denied.value.at("json"), json::parse(R"({"verdict":"verified"})"));
  // The line holds the decision, the version of the signed form, the result of the check and the
  // sorted field names of the body, so a field too many or too few shows as well.
  EXPECT_EQ(desk.line().value_or(""), "deny 2 verified ['decision', 'remember', 'sig', 'ts', 'v']");
  EXPECT_TRUE(app.dialogs.asked.empty());
  EXPECT_TRUE(app.presence->prompts().empty());

  // An approval: the dialog, then the computer's own sign-in, then the signature.
  app.dialogs.answers = {true};
  Outcome approved = decide("approve", false);
  ASSERT_TRUE(approved.ok) << approved.error;
  EXPECT_EQ(desk.line().value_or(""), "approve 2 verified ['decision', 'remember', 'sig', 'ts', 'v']");
  // One dialog in total, so the denial above added none. The next two lines fix the words the
  // person saw.
  ASSERT_EQ(app.dialogs.asked.size(), 1u);
  EXPECT_EQ(app.dialogs.asked[0].title, "Allow Laptop to run commands on desk?");
  EXPECT_EQ(app.dialogs.asked[0].message, "Run git status.\n\nOnly this request is allowed.");
  // The summary "Run git status." already ends with a stop. presence_reason cuts it and adds one,
  // so the sentence does not end with two.
  EXPECT_EQ(app.presence->prompts(),
            (std::vector<std::string>{"J8 Remote wants to approve Laptop's request on desk: Run git status."}));

  // Refused on the screen or at the sign-in: nothing is signed or sent.
  app.dialogs.answers = {false};
  EXPECT_EQ(decide("approve", false).error, "cancelled: not approved");
  app.dialogs.answers = {true};
  // The dialog is answered with yes, so the refusal comes from the sign-in that follows. queue()
  // sets the outcome of the fake's next prompt.
  app.presence->queue(platform::PresenceCancelled{});
  EXPECT_EQ(decide("approve", false).error,
            "cancelled: the computer's own sign-in was cancelled or did not match, so nothing was signed");
  app.dialogs.answers = {true};
  // With an empty detail the reason stands alone in the message; otherwise the detail would follow
  // it in brackets.
  app.presence->queue(platform::PresenceUnavailable{"polkit isn't installed", ""});
  EXPECT_EQ(decide("approve", false).error,
            "unavailable: J8 could not ask for this computer's own sign-in (polkit isn't installed), so nothing was "
            "signed. Approving needs Touch ID, Windows Hello or the account password on this computer's screen");
  // Covers the three refusals above together: a decision sent by one of them would have left a
  // line here.
  EXPECT_EQ(desk.line(500ms), std::nullopt);
  // A request the computer no longer lists.
  Outcome gone = app.call("approver_decide", json::object{{"ip", "100.64.0.7"}, {"id", "r2"}, {"decision", "deny"},
                                                          {"remember", false}, {"signed", true}});
  EXPECT_EQ(gone.error, "not_found: that request is no longer waiting on the machine (it may have expired or been decided)");
}

// Every request the peer was sent since the last look.
std::vector<std::string> requests(Peer& peer) {
  // Reads until 300 ms pass without a line, so a call takes at least that long. The lines are used
  // up, and the next call sees only what came after.
  std::vector<std::string> out;
  while (auto line = peer.line(300ms)) out.push_back(*line);
  return out;
}

TEST(BridgeCommands, AnAccountComputersDecisionIsSignedByThisDaemonAndSentThroughTheDialEndpoint) {
  // `signed` is false here: the app's own key has no part in this, and the daemon of this computer
  // is asked for the signature.
  auto decide = [](App& app, std::string decision, bool remember) {
    return app.call("approver_decide", json::object{{"ip", "connect:d1"}, {"id", "r1"}, {"decision", decision},
                                                    {"remember", remember}, {"signed", false}});
  };
  {
    // The peer's lines begin with the port a request came to: 7313 for the daemon's own API and
    // 7314 for the dial endpoint that leads to the other computer.
    Peer peer({test::peer_script("connect_peer.py").string(), "ok"});
    App app;
    // Always-allow is not set from here: refused before the list is read.
    EXPECT_EQ(decide(app, "approve", true).error,
              "approve_on_device: An approval from another computer answers one request; always-allow is not set "
              "from here. Decide it on Desk PC itself.");
    for (const auto& r : requests(peer)) EXPECT_EQ(r.find("/v1/approvals"), std::string::npos) << r;
    app.dialogs.answers = {true};
    Outcome approved = decide(app, "approve", false);
    ASSERT_TRUE(approved.ok) << approved.error;
    EXPECT_EQ(approved.value.at("status"), 200) << "the dial's 204 reads as 200";
    ASSERT_EQ(app.dialogs.asked.size(), 1u);
    EXPECT_EQ(app.dialogs.asked[0].title, "Allow Laptop to run commands on Desk PC?");
    EXPECT_EQ(app.dialogs.asked[0].message, "Run ls\n\nDetails: run ls -la\n\nOnly this request is allowed.");
    auto sent = requests(peer);
    // Searched for and not expected at a fixed place, as other requests, such as the reading of
    // the list, lie between. The signature is asked for on 7313 and the signed decision goes out
    // on 7314.
    EXPECT_NE(std::find(sent.begin(), sent.end(),
                        R"(7313 POST /v1/account/sign-approval {"device":"d1","approval_id":"r1","decision":"approve"})"),
              sent.end());
    // Version 3 is the form the daemon signs for an account computer, while the app's own key
    // signs version 2. `remember` is sent as false.
    EXPECT_NE(std::find(sent.begin(), sent.end(),
                        R"(7314 POST /v1/connect/dial/d1/v1/approvals/r1 {"decision":"approve","remember":false,"ts":1700000000,"v":3,"sig":"c2ln"})"),
              sent.end());
    // A denial with always-allow is sent without it, and without a dialog.
    ASSERT_TRUE(decide(app, "deny", true).ok);
    // The count is unchanged, so the denial opened no dialog.
    EXPECT_EQ(app.dialogs.asked.size(), 1u);
    sent = requests(peer);
    EXPECT_NE(std::find(sent.begin(), sent.end(),
                        R"(7314 POST /v1/connect/dial/d1/v1/approvals/r1 {"decision":"deny","remember":false,"ts":1700000000,"v":3,"sig":"c2ln"})"),
              sent.end());
    // The dial endpoint's refusals.
    struct Dial {
      std::string path, error;
    };
    // 503 and 403 have meanings of their own, and the 403 brings the peer's words along. A status
    // without one, such as 418, is named by its number.
    const Dial dials[] = {
        {"/v1/status/503", "unreachable: that computer did not answer through J8 (offline, asleep, or J8 is not running there)"},
        {"/v1/status/403", "forbidden: no"},
        {"/v1/status/418", "http_418: j8d answered 418"},
    };
    async::Runtime& rt = app.runtime;
    for (const auto& d : dials) {
      // Calls the request function itself and not a command, so that the error for each status is
      // seen without the steps of a decision round it.
      auto got = test::run(rt, daemon_dial_request("d1", "GET", d.path, std::nullopt, 5s));
      EXPECT_EQ(got.error, d.error) << d.path;
    }
  }
  struct Sign {
    std::string mode, error;
  };
  // Each mode makes the signing on this computer fail in another way: an unknown version, an
  // answer without a signature, a person who does not confirm, and a refusal by the daemon.
  const Sign signs[] = {
      {"v2", "unavailable: J8 on this computer signed in a form this app does not know; update J8"},
      {"nosig", "unavailable: J8 on this computer answered without a signature"},
      {"presence", "cancelled: you did not confirm it on this computer, so nothing was approved"},
      {"refused", "approve_on_device: J8 on this computer would not sign it (not allowed). Decide it on Desk PC itself."},
  };
  for (const auto& c : signs) {
    // A new peer and a new App for each mode, so neither a check remembered by the app nor a line
    // left by the peer reaches the next case.
    Peer peer({test::peer_script("connect_peer.py").string(), c.mode});
    App app;
    app.dialogs.answers = {true};
    EXPECT_EQ(decide(app, "approve", false).error, c.error) << c.mode;
    // A POST on 7314 is what would carry the decision to the other computer, so none may appear.
    // Reading the waiting requests over that port is allowed.
    for (const auto& r : requests(peer)) EXPECT_FALSE(r.starts_with("7314 POST")) << c.mode << ": " << r;
  }
}

TEST(BridgeCommands, AGoodConnectCheckIsTrustedAndALocalDaemonFoundOnTheTailnetIsRemembered) {
  Peer peer({test::peer_script("connect_peer.py").string(), "ok"});
  App app;
  // Counts the checks since the last count, because requests() uses up the lines it reads. Each
  // use below therefore starts from zero.
  auto count_checks = [&] {
    int n = 0;
    // The space at the end belongs to the line: port, method and path are followed by the body,
    // which is empty for a GET.
    for (const auto& r : requests(peer)) n += r == "7313 GET /v1/connect " ? 1 : 0;
    return n;
  };
  json::object list{{"req", json::object{{"ip", "connect:d1"}, {"method", "GET"}, {"path", "/v1/approvals"}}}};
  ASSERT_TRUE(app.call("daemon_call", list).ok);
  ASSERT_TRUE(app.call("daemon_call", list).ok);
  EXPECT_EQ(count_checks(), 1) << "the second request trusts the first check";
  // Drops the remembered check, so the next call must make a new one. The count is 1 and not 2
  // because the earlier line was used up.
  forget_link_state();
  ASSERT_TRUE(app.call("daemon_call", list).ok);
  EXPECT_EQ(count_checks(), 1);

  // Nothing on 127.0.0.1:7313 and Tailscale naming this machine 100.64.1.2:
  // "local" goes there until the loopback port answers again.
  peer.child.kill_group(SIGKILL);
  peer.child.wait();
  fs::test::TempDir dir;
  e2e::write_script(dir.path() / "bin", "tailscale",
                    R"(echo '{"BackendState":"Running","Self":{"HostName":"me","TailscaleIPs":["100.64.1.2"]}}')");
  ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
  // Without this the good check from above would still count, and the app would have no reason to
  // look for the daemon elsewhere.
  forget_link_state();
  auto status = test::run(app.runtime, app_connect_status());
  ASSERT_TRUE(status.value && *status.value);
  EXPECT_EQ(daemon_base_url("local"), "http://100.64.1.2:7313");
  // This peer just listens and speaks no HTTP. That is enough, as the probe asks whether the port
  // answers and not what it says.
  Peer back({test::peer_script("listen_peer.py").string(), "7313"});
  // Run to its end on this thread, so the address compared on the next line is the one the probe
  // left behind.
  app.runtime.block_on(probe_daemon_port(kDaemonPort));
  EXPECT_EQ(daemon_base_url("local"), "http://127.0.0.1:7313");
}

// The real daemon as another computer of the tailnet: pc at 100.64.0.1 in a
// namespace of its own, joined by a veth pair to the test's network, where
// the app runs as the laptop at 100.64.0.2. The laptop is a joined computer
// of pc (so pc shows it what its requests ask) and the app's own key is
// registered there with `j8 approver add`.
class SignedOnTheDaemon : public e2e::TailnetFixture {
 protected:
  SignedOnTheDaemon() : TailnetFixture("bridge-v2") {}

  void SetUp() override {
    TailnetFixture::SetUp();
    // A fatal assertion in the base class returns from the base class alone, so without this look
    // the steps below would run on a network that was not set up.
    if (HasFatalFailure()) return;
    // pc's own sign-in always confirms: registering a key needs it.
    e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    // These run inside pc's namespace. `ip` accepts a process id for a namespace, so the first
    // command moves the end tn1 of the veth pair over to the test's network. The second gives pc a
    // way back to the laptop.
    for (std::vector<std::string> cmd : {std::vector<std::string>{"ip", "link", "set", "tn1", "netns",
                                                                   std::to_string(::getpid())},
                                         {"ip", "route", "add", "100.64.0.2/32", "dev", "tn0"}}) {
      auto r = ns_->exec(cmd);
      ASSERT_TRUE(r.status.success()) << r.err;
    }
    // The laptop's side, in the test's own network. The order matters: the kernel refuses a route
    // over a link that is not up, so tn1 is brought up before the route to pc is added.
    for (std::vector<std::string> cmd : {std::vector<std::string>{"ip", "addr", "add", "100.64.0.2/32", "dev", "tn1"},
                                         {"ip", "link", "set", "tn1", "up"},
                                         {"ip", "route", "add", "100.64.0.1/32", "dev", "tn1"}}) {
      auto r = e2e::run(cmd);
      ASSERT_TRUE(r.status.success()) << r.err;
    }
    // Kept apart from pc's own `bin`, since the two computers must find different programs. This
    // list makes the app see pc as another computer of the same user.
    e2e::write_script(home_ / "laptop-bin", "tailscale", R"(echo '{"BackendState":"Running",
 "Self":{"HostName":"laptop","TailscaleIPs":["100.64.0.2"],"UserID":7},
 "Peer":{"p":{"HostName":"pc","DNSName":"pc.tail.ts.net.","TailscaleIPs":["100.64.0.1"],"UserID":7,"Online":true}}}')");
    stdfs::create_directories(home_ / "home");
    start_daemon(home_ / "home", "listening on http://100.64.0.1:7313 (tailnet)");
  }

  // A request of the laptop's to pc.
  static std::vector<std::string> laptop_curl(std::string method, const std::string& path, std::string body = {},
                                              int max_seconds = 20) {
    // `-w` puts the status on a line of its own after the body, where curl_answer can split it
    // off. `-m` ends a request that nobody decides.
    std::vector<std::string> argv{"curl", "-s", "-m", std::to_string(max_seconds), "-w", "\n%{http_code}",
                                  "-X", std::move(method)};
    if (!body.empty()) argv.insert(argv.end(), {"-H", "Content-Type: application/json", "--data-binary", body});
    argv.push_back("http://100.64.0.1:7313" + path);
    return argv;
  }
  static e2e::DeviceAnswer laptop(std::string method, const std::string& path, std::string body = {}) {
    auto got = e2e::curl_answer(e2e::run(laptop_curl(std::move(method), path, std::move(body))).out);
    e2e::DeviceAnswer a{got.status, nullptr, got.body};
    boost::system::error_code ec;
    // With `ec` a body that is not JSON does not throw: `body` becomes null and `text` still holds
    // what came, for the failure messages.
    a.body = json::parse(a.text, ec);
    return a;
  }

  // pc's own `j8` client, as pc's user.
  process::CaptureResult j8_on_pc(std::vector<std::string> args) const {
    // The variables give the client the same settings and runtime folders as pc's daemon, so that
    // it acts as pc's own user. The last entry is the program to run and not one more variable.
    std::vector<std::string> cmd{"env", "XDG_CONFIG_HOME=" + home_.string(), "J8_DAEMON_PORT=7313",
                                 "XDG_RUNTIME_DIR=" + (home_ / "run").string(),
                                 "PATH=" + (home_ / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin", J8_PROGRAM};
    cmd.insert(cmd.end(), args.begin(), args.end());
    return ns_->exec(cmd);
  }

  // The laptop asks pc to run `true`; the request waits for a decision.
  process::Child ask_to_run() {
    // Returns while curl is still waiting, because pc holds its answer back until the request is
    // decided. The limit of 50 s leaves room for that. Standard output is a pipe, which finished()
    // reads later.
    process::SpawnOptions o;
    o.argv = laptop_curl("POST", "/v1/run", R"({"cmd":"true","args":[]})", 50);
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Null;
    return process::spawn(o);
  }
  // The id of the one waiting request other than `seen`, and its summary.
  std::pair<std::string, std::string> waiting_request(const std::string& seen = {}) {
    // Asks up to 100 times with 100 ms between the tries, so for at least 10 s.
    for (int i = 0; i < 100; ++i) {
      auto list = laptop("GET", "/v1/approvals");
      if (const auto* a = list.body.if_array()) {
        for (const auto& v : *a) {
          const auto& o = v.as_object();
          // Steps over a request that was dealt with before but may still be listed. The default
          // is an empty text, which matches no waiting id.
          if (o.at("id").as_string() != seen)
            return {std::string(o.at("id").as_string()), std::string(o.at("summary").as_string())};
        }
      }
      std::this_thread::sleep_for(100ms);
    }
    // Marks the test as failed and goes on, so the caller gets an empty id and can stop there by
    // itself.
    ADD_FAILURE() << "no request waits on pc\n" << log();
    return {};
  }
  // What the waiting curl got: its status line's code and body.
  static e2e::CurlAnswer finished(process::Child& c) {
    std::string out;
    char buf[4096];
    // Reads to the end of the pipe before wait(): a child with more output than the pipe holds
    // would block in its write, and waiting first would then never end.
    for (ssize_t n; (n = ::read(c.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    c.wait();
    return e2e::curl_answer(out);
  }
};

TEST_F(SignedOnTheDaemon, TheDaemonTakesTheAppsVersionTwoDecisionAndRefusesAnUnregisteredKey) {
  // The laptop joins pc, each of its requests asked for.
  auto join = laptop("POST", "/v1/joins",
                     R"({"approver":{"pubkey":"11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=","label":"laptop cli"},)"
                     R"("trust":"ask"})");
  // 202 says that the join was taken up but not yet decided, so its state is polled below.
  ASSERT_EQ(join.status, 202) << join.text << "\n" << log();
  std::string state;
  // Polls for at least 10 s before giving up. pc's `pkcheck` says yes to its own sign-in, so no
  // person is needed for the state to become "approved".
  for (int i = 0; i < 100 && state != "approved"; ++i) {
    std::this_thread::sleep_for(100ms);
    state = laptop("GET", "/v1/joins/" + join.member("id")).member("state");
  }
  ASSERT_EQ(state, "approved") << log();

  // From here on the app finds the laptop's `tailscale`, which lists pc at 100.64.0.1. pc's
  // programs run with the PATH of j8_on_pc and are not touched by this.
  ScopedEnv path("PATH", (home_ / "laptop-bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin");
  App app;
  Outcome info = app.call("approver_info");
  ASSERT_TRUE(info.ok) << info.error;
  std::string pubkey(info.value.at("pubkey").as_string());
  // pc counts an approval only from a key it knows, so the app's public key is registered there
  // before the first decision.
  auto added = j8_on_pc({"approver", "add", pubkey, "--label", "J8 Remote on laptop"});
  ASSERT_EQ(added.status.code, 0) << added.out << added.err << "\n" << log();
  EXPECT_EQ(added.out, "Registered approver key " + std::string(info.value.at("fingerprint").as_string()) +
                           " (\"J8 Remote on laptop\"). It can now approve requests from other devices.\n");

  // The App is a parameter and the decision is signed with that app's current key, which the reset
  // further down changes.
  auto decide = [](App& a, const std::string& id, std::string decision) {
    return a.call("approver_decide", json::object{{"ip", "100.64.0.1"}, {"id", id}, {"decision", decision},
                                                  {"remember", false}, {"signed", true}});
  };
  // Approved from the app: pc runs the command.
  process::Child first = ask_to_run();
  auto [id, summary] = waiting_request();
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(summary, "run command: true") << "pc shows its joined computer what is asked";
  app.dialogs.answers = {true};
  Outcome approved = decide(app, id, "approve");
  ASSERT_TRUE(approved.ok) << approved.error;
  ASSERT_EQ(approved.value.at("status"), json::value(200)) << json::serialize(approved.value) << "\n" << log();
  // Two levels of success: 200 says that pc took the decision, and `ok` in its answer says so in
  // pc's own words.
  EXPECT_EQ(approved.value.at("json").at("ok"), json::value(true)) << json::serialize(approved.value);
  ASSERT_EQ(app.dialogs.asked.size(), 1u);
  EXPECT_EQ(app.dialogs.asked[0].title, "Allow laptop to run commands on pc?");
  EXPECT_EQ(app.presence->prompts().size(), 1u);
  // The curl started before the decision ends only now, and its 200 shows that the approval
  // released the request that was waiting.
  e2e::CurlAnswer ran = finished(first);
  EXPECT_EQ(ran.status, 200) << ran.body;
  EXPECT_NE(daemon_->drain().find("APPROVED by laptop (approver key " +
                                  std::string(info.value.at("fingerprint").as_string())),
            std::string::npos)
      << log();

  // A new key of the app's, not registered on pc: its approval is refused
  // and the request keeps waiting, until pc's own person denies it.
  process::Child second = ask_to_run();
  // The approved request is named as seen, so this waits for the new one even if the old one is
  // still listed.
  auto [other_id, ignored] = waiting_request(id);
  ASSERT_FALSE(other_id.empty());
  // Two answers for two dialogs: the first confirms the reset of the key, the second the approval
  // that follows.
  app.dialogs.answers = {true, true};
  Outcome reset = app.call("approver_reset");
  ASSERT_TRUE(reset.ok) << reset.error;
  Outcome forged = decide(app, other_id, "approve");
  // The command itself worked: it signed, sent and got an answer. pc's refusal is in `status`,
  // which is why `ok` is true next to a 403.
  ASSERT_TRUE(forged.ok) << forged.error;
  EXPECT_EQ(forged.value.at("status"), json::value(403)) << json::serialize(forged.value);
  EXPECT_EQ(forged.value.at("json").at("message"),
            json::value("the approval signature does not match any registered approver key"));
  EXPECT_EQ(waiting_request().first, other_id) << "the refused approval decided nothing";
  auto denied = j8_on_pc({"approvals", "deny", other_id});
  EXPECT_EQ(denied.status.code, 0) << denied.out << denied.err;
  // The denial by pc's own client ends the waiting curl, which gets 403 for its command.
  e2e::CurlAnswer refused = finished(second);
  EXPECT_EQ(refused.status, 403) << refused.body;

  // Once the key its join added is removed, the laptop reads no more of what
  // pc's requests ask, though it is still a joined computer.
  auto removed = j8_on_pc({"approver", "remove", join.member("approver_fingerprint")});
  // The fingerprint came with the answer to the join, so this removes the key the join had added
  // and not the one registered for the app.
  ASSERT_EQ(removed.status.code, 0) << removed.out << removed.err;
  process::Child third = ask_to_run();
  // The request is still listed with its id and only the summary is hidden, so it can be found and
  // decided below.
  auto [third_id, hidden] = waiting_request();
  EXPECT_EQ(hidden, "(only this machine and its registered approvers can read what is being asked)");
  EXPECT_EQ(j8_on_pc({"approvals", "deny", third_id}).status.code, 0);
  // The denial lets the last curl end, so no child is left waiting when the fixture is taken down.
  EXPECT_EQ(finished(third).status, 403);
}

// ---- presence ----

boost::asio::awaitable<void> ask(std::shared_ptr<PresenceSlot> slot, std::shared_ptr<platform::PresenceVerifier> v,
                                 std::string reason, std::promise<PresenceAnswer>* out) {
  // Runs as a spawned coroutine, so the answer goes to the test's thread through the promise. The
  // caller owns the promise and must keep it until the value is set.
  auto asking = request_presence(slot, v, reason);
  PresenceAnswer a = co_await std::move(asking);
  out->set_value(a);
}

TEST(BridgeCommands, PresenceTestAsksPolkitsStandIn) {
  fs::test::TempDir dir;
  struct Case {
    std::string pkcheck;
    int code;
    std::string line;
  };
  // Exit code 0 confirms, 1 with this text is a cancel, and 2 without an agent means that nobody
  // could be asked. The output is compared by its start, since details may follow the reason in
  // brackets.
  const Case cases[] = {
      {"exit 0", 0, "confirmed\n"},
      {"echo 'Not authorized.' >&2; exit 1", 1, "cancelled\n"},
      {"echo 'Authorization requires authentication but no agent is available.' >&2; exit 2", 1,
       "unavailable: the password dialog could not be shown"},
  };
  for (const auto& c : cases) {
    e2e::write_script(dir.path() / "bin", "pkcheck", c.pkcheck);
    ScopedEnv path("PATH", (dir.path() / "bin").string() + ":/usr/bin:/bin");
    // Text that stdio still holds would otherwise be written during the capture and be taken for
    // the output of the call.
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    int code = presence_test_with(platform::system_presence_verifier());
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(code, c.code) << c.pkcheck;
    EXPECT_TRUE(out.starts_with(c.line)) << out;
  }
  // One confirmation at a time: a second one waits for the first.
  auto fake = std::make_shared<platform::FakePresenceVerifier>();
  // Keeps the first prompt open until release(), so the permit stays taken while the second
  // request asks for it.
  fake->hold();
  async::Runtime rt;
  auto slot = std::make_shared<PresenceSlot>();
  std::promise<PresenceAnswer> first;
  async::spawn(rt.executor(), ask(slot, fake, "first", &first));
  // The first prompt shows that the first request holds the permit. Without this wait either of
  // the two could win it, and the order checked at the end would be chance.
  for (auto until = std::chrono::steady_clock::now() + 5s; fake->prompts().empty() && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(10ms);
  // Needs a thread of its own, since block_on below keeps this one busy until the second request
  // has its answer.
  std::thread release([&] {
    std::this_thread::sleep_for(300ms);
    fake->release();
  });
  auto started = std::chrono::steady_clock::now();
  PresenceAnswer second = rt.block_on(request_presence(slot, fake, "second"));
  // Less than the 300 ms of the other thread, because that thread may have begun its sleep a
  // little before `started` was taken.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_EQ(std::get<PresenceOutcome>(second), PresenceOutcome::Confirmed);
  release.join();
  EXPECT_EQ(std::get<PresenceOutcome>(first.get_future().get()), PresenceOutcome::Confirmed);
  // The second prompt came after the first, and each request asked exactly once although the
  // second had to try for the permit several times.
  EXPECT_EQ(fake->prompts(), (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace j8::app::bridge

// The stream routes and `j8 stream` against the real daemon, whose stream
// host service is a fake broker on the daemon's broker socket (Python, run
// as root as the service is). The streaming host itself cannot run here:
// the broker's answers stand in for it. `j8 stream pair|unpair --json` runs
// with a fake `j8-stream-view` first on PATH, reaching the device's daemon
// through a fake tailscale that names desk-b at 127.0.0.1.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <memory>
#include <optional>
#include <thread>

#include <boost/json.hpp>

#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/keyring.hpp"
#include "tests/e2e/support/tailnet.hpp"

namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;

// A file that cannot be opened reads as an empty string, not an error: a check that some text is
// present then fails, while a check that it is absent holds.
std::string read_file(const fs::path& p) {
  std::ifstream in(p);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The fake viewer: logs its arguments and standard input, answers from the
// state in its config folder, and on `pair` publishes its attempt as the
// host's pending request in the fake broker's answers.
constexpr std::string_view kFakeViewer = R"sh(#!/usr/bin/python3
import json, os, sys
args = sys.argv[1:]
cfg = args[args.index("--config-dir") + 1]
os.makedirs(cfg, exist_ok=True)
stdin = sys.stdin.read() if "-" in args else ""
with open(os.path.join(cfg, "calls.log"), "a") as log:
    log.write(json.dumps({"args": args, "stdin": stdin}) + "\n")
cmd = args[0]
paired = os.path.exists(os.path.join(cfg, "paired"))
if cmd == "identity":
    if "--no-create" in args and not os.path.exists(os.path.join(cfg, "identity")):
        print(json.dumps({"exists": False}))
    else:
        open(os.path.join(cfg, "identity"), "w").close()
        print(json.dumps({"exists": True, "name": "lab J8", "pair_attempt_id": True}))
elif cmd == "status":
    print("checking...")
    print(json.dumps({"paired": paired, "reachable": True}))
elif cmd == "pair":
    pin, attempt = (stdin.split("\n") + ["", ""])[:2]
    answers = os.environ["FAKE_BROKER_ANSWERS"]
    with open(answers) as f:
        a = json.load(f)
    a["pin_list"] = json.dumps({"status": 200, "body": {"pairings": [{"id": "p-1", "uniqueid": attempt}]}}) + "\n"
    with open(answers + ".tmp", "w") as f:
        json.dump(a, f)
    os.rename(answers + ".tmp", answers)
    if os.environ.get("FAKE_VIEWER_PAIR") == "wrong_pin":
        print(json.dumps({"error": "wrong_pin", "message": "no"}))
        sys.exit(1)
    open(os.path.join(cfg, "paired"), "w").close()
    print(json.dumps({"ok": True}))
elif cmd == "forget":
    print(json.dumps({"ok": True}))
)sh";

// Each test gets a fresh home folder, broker and daemon. The answers file is the lever the tests
// pull: rewriting it changes what the broker replies while both processes keep running. The
// broker's log then shows which operations the daemon really asked for.
class StreamE2e : public ::testing::Test {
 protected:
  // The order matters: the folders and files come first, then the broker, then its real answers
  // (they need its process id), then the fake programs, and last the daemon, which finds all of
  // these in place when it starts.
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "the stream host service runs as root; so does its stand-in";
    // The process id keeps test processes that run at the same time apart. Tests inside one
    // process share the path, so whatever an earlier run left there is removed first.
    home_ = fs::path(::testing::TempDir()) / ("stream_e2e_" + std::to_string(::getpid()));
    fs::remove_all(home_);
    // Stands in for the file system root: the daemon is given it in J8_TEST_STREAM_HOST_ROOT and
    // finds the host's program, version file and broker socket below it.
    root_ = home_ / "root";
    fs::create_directories(root_ / "run/j8-stream-host");
    fs::create_directories(root_ / "usr/lib/j8/doc");
    // The status route reports the host as installed while this file exists;
    // StatusClientsAndStopThroughTheBroker deletes it to get the other answer.
    std::ofstream(root_ / "usr/lib/j8/j8-stream-host") << "#!/bin/sh\n";
    // The line ends in CR LF on purpose: the status route must report just "2026.915", the last
    // word without the carriage return.
    std::ofstream(root_ / "usr/lib/j8/doc/VERSION") << "V8 Edavid Ariz 2026.915\r\n";
    answers_ = home_ / "answers.json";
    log_ = home_ / "broker.log";
    std::ofstream(log_).flush();
    // The answers file has to exist before the broker is spawned, but host_answers() needs the
    // broker's process id, so it starts as an empty object and is filled in below.
    set_answers({});
    j8::process::SpawnOptions o;
    o.argv = {"/usr/bin/python3", (fs::path(J8_SOURCE_DIR) / "j8/daemon/stream/tests/fake_broker.py").string(),
              (root_ / "run/j8-stream-host/broker.sock").string(), answers_.string(), log_.string(), "host"};
    broker_ = std::make_unique<j8::process::Child>(j8::process::spawn(o));
    // A loaded machine can take seconds to start python, and the broker
    // waits for its turn at the host's ports: a status asked before the
    // socket exists reads "not running".
    for (int i = 0; i < 3600 && !fs::exists(root_ / "run/j8-stream-host/broker.sock"); ++i) std::this_thread::sleep_for(50ms);
    // The loop above gives up after 3600 waits of 50 ms, that is 3 minutes, so the socket may
    // still be absent here.
    ASSERT_TRUE(fs::exists(root_ / "run/j8-stream-host/broker.sock")) << read_file(log_);
    set_answers(host_answers());
    fs::create_directories(home_ / "bin");
    // A pkcheck that exits 0 says yes to every polkit question. It is found because this folder
    // comes first on the daemon's PATH.
    j8::e2e::write_script(home_ / "bin", "pkcheck", "exit 0");
    // The fake tailscale and viewer live in folders of their own because only j8_cli() puts those
    // on PATH; the daemon's PATH has just the bin folder ahead of the system ones.
    j8::e2e::write_script(home_ / "ts", "tailscale", j8::e2e::kLoopbackDeskBTailscale);
    j8::e2e::write_script(home_ / "viewer", "j8-stream-view", kFakeViewer);
    port_ = j8::e2e::free_port();
    daemon_ = std::make_unique<j8::e2e::Daemon>(home_, std::to_string(port_));
    daemon_->env["HOME"] = home_.string();
    daemon_->env["PATH"] = (home_ / "bin").string() + ":/usr/bin:/bin";
    daemon_->env["J8_TEST_STREAM_HOST_ROOT"] = root_.string();
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("listening on http://")) << daemon_->log();
    // The default policy has to allow control and admin before a test calls the stream routes.
    // Checking the echoed policy stops the test here if the daemon did not take it.
    auto r = j8::e2e::run({"curl", "-s", "-X", "PUT", "-H", "Content-Type: application/json", "--data-binary",
                           R"({"default":{"control":"allow","admin":"allow"}})", url("/v1/policy")});
    ASSERT_NE(r.out.find("\"control\":\"allow\""), std::string::npos) << r.out;
  }
  // GoogleTest runs this even when an ASSERT ended SetUp early, so either pointer may still be
  // null.
  void TearDown() override {
    if (daemon_) daemon_->stop(SIGKILL);
    if (broker_) {
      // The signal goes to the whole process group, and wait() then reaps the child. One test has
      // already done both by the time it gets here, so the pair also has to work a second time.
      broker_->kill_group(SIGKILL);
      broker_->wait();
    }
    // Comes after both processes are stopped, so that nothing writes into the folder while it is
    // being removed.
    fs::remove_all(home_);
  }

  // Maps each broker operation to the raw text of its reply, one JSON line with its newline. It
  // reads broker_->pid(), so the broker must have been spawned before the call.
  bj::object host_answers() const {
    auto line = [](std::string_view json) { return std::string(json) + "\n"; };
    // The status names the broker's own process as the host, since that process holds the host's
    // ports in these tests. The delay mark before the pair_finish reply keeps a pairing open long
    // enough for the pairing test to see its prompt.
    return bj::object{
        {"status", line(R"({"status":200,"body":{"running":true,"pid":)" + std::to_string(broker_->pid()) + "}}")},
        {"conf", line(R"({"status":200,"body":{"bind_address":"192.168.77.10","upnp":"off","origin_web_ui_allowed":"pc"}})")},
        {"clients_list", line(R"({"status":200,"body":{"named_certs":[{"name":"lab J8","uuid":"u-1"},{"name":"Old","uuid":"u-2","enabled":false}]}})")},
        {"pin_list", line(R"({"status":200,"body":{"pairings":[]}})")},
        {"pair_begin", line(R"({"status":200,"body":{"token":"tk-1","code":"4821","name":"lab J8","uniqueid":"0123456789abcdef0123456789abcdef"}})")},
        {"pair_finish", "<delay:2>" + line(R"({"status":200,"body":{"status":true}})")},
        {"clients_unpair", line(R"({"status":200,"body":{"status":true}})")},
        {"app_close", line(R"({"status":200,"body":{}})")},
        {"firewall_allow", line(R"({"status":200,"body":{"note":"closed"}})")},
    };
  }
  // Writes a temporary file and renames it over the old one, so a reader finds either the old
  // answers or the new ones, not half a file. The unnamed stream is destroyed at the end of its
  // statement, which closes the file before the rename.
  void set_answers(bj::object a) {
    std::ofstream(answers_.string() + ".tmp") << bj::serialize(a);
    fs::rename(answers_.string() + ".tmp", answers_);
  }
  // Replaces the reply of one operation and keeps the others; a delay mark in the old reply goes
  // with it. This reads the file, changes it and writes it back, and the fake viewer does the same
  // on `pair`, so do not call it while a `j8 stream pair` is running.
  void answer(std::string_view op, std::string raw) {
    auto a = bj::parse(read_file(answers_)).as_object();
    a[op] = raw + "\n";
    set_answers(a);
  }
  std::string url(std::string_view path) const { return "http://127.0.0.1:" + std::to_string(port_) + std::string(path); }
  // The -w format makes curl print the HTTP status on a line of its own after the body, which
  // curl_answer() takes apart again. curl gives up after 60 seconds, before the 70 seconds allowed
  // for the process, so a hang ends as a curl failure.
  j8::e2e::CurlAnswer curl(std::vector<std::string> args, std::string_view path) {
    std::vector<std::string> argv{"curl", "-s", "-m", "60", "-w", "\n%{http_code}"};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(url(path));
    return j8::e2e::curl_answer(j8::e2e::run(argv, 70s).out);
  }
  // Runs the real `j8` program as the viewer's machine. viewer_pair sets how the fake viewer's
  // `pair` ends ("wrong_pin" makes it fail), and device_port sends the command somewhere other
  // than the daemon, as the proxy test does.
  j8::process::CaptureResult j8_cli(std::vector<std::string> args, std::string viewer_pair = "",
                                    std::optional<std::uint16_t> device_port = std::nullopt) {
    std::vector<std::string> argv{J8_PROGRAM};
    argv.insert(argv.end(), args.begin(), args.end());
    // The fake viewer needs FAKE_BROKER_ANSWERS to publish its pairing attempt to the broker. The
    // 30 second approval wait is well inside the 120 second limit for the whole command.
    return j8::process::run_capture(argv, {.env_changes = {{"HOME", home_.string()},
                                                          {"FAKE_VIEWER_PAIR", viewer_pair},
                                                          {"XDG_CONFIG_HOME", home_.string()},
                                                          {"XDG_RUNTIME_DIR", (home_ / "run").string()},
                                                          {"J8_DAEMON_PORT", std::to_string(device_port.value_or(port_))},
                                                          {"J8_CLIENT_APPROVAL_WAIT_S", "30"},
                                                          {"J8_STREAM_VIEW_CONFIG", (home_ / "view").string()},
                                                          {"FAKE_BROKER_ANSWERS", answers_.string()},
                                                          {"PATH", (home_ / "viewer").string() + ":" + (home_ / "ts").string() + ":/usr/bin:/bin"}},
                                           .timeout = std::chrono::seconds(120)});
  }

  // log_ is the broker's record of the operations it was sent; the daemon keeps its own log and
  // audit file, reached through daemon_.
  fs::path home_, root_, answers_, log_;
  std::uint16_t port_ = 0;
  // Declared before daemon_, so it is destroyed after it: the daemon's object goes while the
  // broker's still exists.
  std::unique_ptr<j8::process::Child> broker_;
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

// The stages run from a whole setup down to none: first replies are changed, then the host's
// program is deleted, then the broker is killed. Later stages take away what earlier ones need, so
// new checks on a working host belong near the top.
TEST_F(StreamE2e, StatusClientsAndStopThroughTheBroker) {
  auto status = curl({}, "/v1/stream/status");
  ASSERT_EQ(status.status, 200) << status.body;
  auto s = bj::parse(status.body).as_object();
  EXPECT_EQ(s.at("installed"), true);
  EXPECT_EQ(s.at("running"), true);
  EXPECT_EQ(s.at("version"), "2026.915");
  EXPECT_EQ(s.at("min_version_ok"), true);
  EXPECT_EQ(s.at("bind_mode"), "direct");
  EXPECT_EQ(s.at("bind_address"), "192.168.77.10");
  // Follows from "origin_web_ui_allowed":"pc" in the conf reply.
  EXPECT_EQ(s.at("web_ui_local_only"), true);
  EXPECT_EQ(s.at("upnp_off"), true);
  // Both entries of clients_list count, the disabled one too, although only the enabled one
  // appears in streaming_now below.
  EXPECT_EQ(s.at("paired_clients"), 2);
  // The stand-in host listens on 127.0.0.1 only, with a session running
  // for the one enabled client.
  EXPECT_EQ(s.at("bound_to_stream_address"), true);
  EXPECT_EQ(s.at("bound_to_tailnet"), true);
  EXPECT_EQ(s.at("session_active"), true);
  EXPECT_EQ(bj::serialize(s.at("streaming_now")), R"(["lab J8"])");
  EXPECT_EQ(s.at("silent_ready"), false);
  // Boost.JSON keeps an object's members in the order they were parsed, so comparing this list
  // pins the order of the fields as well as their names.
  std::vector<std::string> keys;
  for (const auto& kv : s) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"installed", "running", "version", "min_version_ok", "bound_to_tailnet",
                                            "bound_to_stream_address", "bind_mode", "bind_address", "web_ui_local_only",
                                            "upnp_off", "paired_clients", "note", "silent_ready", "session_active",
                                            "streaming_now"}));

  auto clients = curl({}, "/v1/stream/clients");
  EXPECT_EQ(clients.status, 200);
  // The broker's entry for u-1 has no "enabled" member and must come out as true; only an explicit
  // false disables a client.
  EXPECT_EQ(clients.body, R"({"clients":[{"name":"lab J8","uuid":"u-1","enabled":true},{"name":"Old","uuid":"u-2","enabled":false}]})");
  auto stop = curl({"-X", "POST"}, "/v1/stream/stop");
  EXPECT_EQ(stop.status, 200) << stop.body;
  // HTTP 200 alone is not success: a body with "status":false has to fail the route. The default
  // reply has an empty body, which the first stop above accepted.
  answer("app_close", R"({"status":200,"body":{"status":false}})");
  stop = curl({"-X", "POST"}, "/v1/stream/stop");
  EXPECT_EQ(stop.status, 503) << stop.body;
  EXPECT_NE(stop.body.find("the V8 Edavid ariz did not stop the stream (answered 200)"), std::string::npos);

  // A service whose status wraps to 200 in 16 bits has not answered at all.
  answer("clients_list", R"({"status":65736,"body":{"named_certs":[]}})");
  // 65736 is 65536 + 200, so keeping only the low 16 bits would turn it into a success with no
  // clients. The reply must instead count as a 502 from the host and reach the caller as 503.
  clients = curl({}, "/v1/stream/clients");
  EXPECT_EQ(clients.status, 503) << clients.body;
  EXPECT_NE(clients.body.find("the V8 Edavid ariz answered HTTP 502"), std::string::npos) << clients.body;

  // The host's program gone: not installed, whatever the service says.
  fs::remove(root_ / "usr/lib/j8/j8-stream-host");
  status = curl({}, "/v1/stream/status");
  s = bj::parse(status.body).as_object();
  // The broker still answers "running":true here, yet the missing program decides. Facts that
  // could not be found out are null, not false, so a reader can tell "unknown" from "no".
  EXPECT_EQ(bj::serialize(s),
            R"({"installed":false,"running":false,"version":null,"min_version_ok":null,"bound_to_tailnet":null,)"
            R"("bound_to_stream_address":null,"bind_mode":null,"bind_address":null,"web_ui_local_only":null,"upnp_off":null,)"
            R"("paired_clients":null,"note":"the V8 Edavid ariz is not installed on this machine","silent_ready":false,)"
            R"("session_active":false,"streaming_now":[]})");
  EXPECT_NE(read_file(daemon_->audit_path()).find("installed=false running=false streaming=0"), std::string::npos);

  // No service: the status says so without failing.
  broker_->kill_group(SIGKILL);
  broker_->wait();
  // A killed process leaves its socket file behind. Removing it gives the state of a machine where
  // the service is not there at all.
  fs::remove(root_ / "run/j8-stream-host/broker.sock");
  status = curl({}, "/v1/stream/status");
  s = bj::parse(status.body).as_object();
  EXPECT_EQ(s.at("running"), false);
  EXPECT_EQ(s.at("session_active"), false);
  // Unlike the status, the client list has nothing to say without the service, so it fails with
  // 503 and an explanation.
  clients = curl({}, "/v1/stream/clients");
  EXPECT_EQ(clients.status, 503);
  EXPECT_NE(clients.body.find("J8 Dirure needs the same network"), std::string::npos) << clients.body;
}

// The pairing request blocks until pair_finish is answered, so it runs on a second thread while
// this one polls for the prompt that exists only in between.
TEST_F(StreamE2e, PairingShowsThePromptWhileThePcDecides) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  answer("pin_list", R"({"status":200,"body":{"pairings":[{"id":"p-7","uniqueid":")" + id + R"("}]}})");
  // The broker already lists a pending request for this id, but without a pairing call in progress
  // there is no prompt to show.
  auto none = curl({}, "/v1/stream/pair-prompt?client_id=" + id);
  EXPECT_EQ(none.status, 404);
  // The thread holds references to locals and must be joined before they go. Use only EXPECT, not
  // ASSERT, until the join: an early return would destroy a running std::thread, which ends the
  // whole program.
  std::thread pairing([&] {
    auto r = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary",
                   R"({"pin":"0042","name":"Lab","client_id":")" + id + R"("})"},
                  "/v1/stream/pair");
    EXPECT_EQ(r.status, 200) << r.body;
    // The name given in the request wins over "lab J8", the name the broker's pair_begin reply
    // carries.
    EXPECT_EQ(r.body, R"({"ok":true,"name":"Lab"})");
  });
  j8::e2e::CurlAnswer prompt;
  // Tries at most 40 times with 100 ms between, and stops at the first 200, so the prompt is
  // usually caught early in the delayed pair_finish.
  for (int i = 0; i < 40 && prompt.status != 200; ++i) {
    std::this_thread::sleep_for(100ms);
    prompt = curl({}, "/v1/stream/pair-prompt?client_id=" + id);
  }
  EXPECT_EQ(prompt.status, 200);
  // The code and the device name come from the pair_begin reply, not from the request, whose name
  // was "Lab".
  EXPECT_EQ(prompt.body, R"({"prompt":{"code":"4821","device":"lab J8","client_id":")" + id + R"("}})");
  // Changing the first digit gives "A123...", still well-formed hex but another attempt's id, so
  // the prompt must not be shown for it.
  EXPECT_EQ(curl({}, "/v1/stream/pair-prompt?client_id=" + std::string(id).replace(0, 1, "A")).status, 404);
  pairing.join();
  // A finished pairing takes its prompt with it.
  EXPECT_EQ(curl({}, "/v1/stream/pair-prompt?client_id=" + id).status, 404);
  auto log = read_file(log_);
  // The client_id of the request matches the uniqueid of the pending entry, and that entry's id,
  // p-7, is what goes to pair_begin. The token from that reply, tk-1, is then used for
  // pair_finish. The PIN travels as text, so "0042" keeps its zeros.
  EXPECT_NE(log.find(R"({"op":"pair_begin","pairing_id":"p-7","name":"Lab"})"), std::string::npos) << log;
  EXPECT_NE(log.find(R"({"op":"pair_finish","token":"tk-1","pin":"0042"})"), std::string::npos) << log;
  // Neither the PIN nor the confirmation code reaches the log or the audit record.
  daemon_->drain();
  EXPECT_EQ(daemon_->log().find("code 4821"), std::string::npos);
  auto audit = read_file(daemon_->audit_path());
  // Shows that the pairing was recorded, so the absence checks below are made on an audit file
  // that has the entry.
  EXPECT_NE(audit.find("paired the stream client Lab (from "), std::string::npos) << audit;
  // (Quoted or after "code": hashes in the records may hold the digits.)
  for (std::string secret : {"code 4821", "\"4821\"", "\"0042\"", "pin"}) EXPECT_EQ(audit.find(secret), std::string::npos) << secret;

  // One broker operation gets the reply `raw`, the request `body` is sent, and the status, error
  // and message are what the caller must see. The same 403 reads differently by step: from
  // pair_finish the dialog was not confirmed (409), from pin_list the credentials were refused
  // (503). The last two rows fail on the request itself: "12a4" has a letter and "abc" is shorter
  // than 16 digits.
  struct Case {
    std::string op, raw, body;
    int status;
    std::string error, message;
  } cases[] = {
      {"pair_finish", R"({"status":403})", R"({"pin":"0042","client_id":")" + id + "\"}", 409, "conflict",
       "the pairing was not confirmed in the dialog on the PC; nothing was paired"},
      {"pair_begin", R"({"status":409,"body":{"error":"busy"}})", R"({"pin":"0042","client_id":")" + id + "\"}", 400,
       "bad_request", "the V8 Edavid ariz did not accept the pairing (wrong PIN, or the client gave up)"},
      {"pair_begin", R"({"status":429})", R"({"pin":"0042","client_id":")" + id + "\"}", 409, "conflict",
       "too many pairing or unpair requests; wait a few minutes"},
      {"pin_list", R"({"status":403})", R"({"pin":"0042"})", 503, "unavailable",
       "the V8 Edavid ariz refused the stored admin credentials (HTTP 403)"},
      {"pin_list", R"({"status":200})", R"({"pin":"12a4"})", 400, "bad_request", "pin must be exactly 4 digits"},
      {"pin_list", R"({"status":200})", R"({"pin":"1234","client_id":"abc"})", 400, "bad_request",
       "client_id must be 16 to 64 hex digits (the viewer's pairing-attempt id)"},
  };
  for (const auto& c : cases) {
    // Starts each case from the full set so that the previous case's failure does not carry over.
    // The case's own reply is written last because two operations overlap: a pin_list case has to
    // replace the pending request set just before it.
    set_answers(host_answers());
    answer("pin_list", R"({"status":200,"body":{"pairings":[{"id":"p-7","uniqueid":")" + id + R"("}]}})");
    answer(c.op, c.raw);
    auto r = curl({"-X", "POST", "-H", "Content-Type: application/json", "--data-binary", c.body}, "/v1/stream/pair");
    EXPECT_EQ(r.status, c.status) << c.raw << r.body;
    auto b = bj::parse(r.body).as_object();
    EXPECT_EQ(b.at("error"), c.error.c_str()) << r.body;
    EXPECT_EQ(b.at("message"), c.message.c_str()) << r.body;
    // A failed pairing must not leave a prompt behind either.
    EXPECT_EQ(curl({}, "/v1/stream/pair-prompt?client_id=" + id).status, 404);
  }
}

// Every allowed device gone since the last start: the rule is closed to
// nobody at start, once, and the file remembers it.
TEST_F(StreamE2e, FirewallClosedAtStartWhenEveryDeviceIsGone) {
  // SetUp has already started the daemon once without a state file, and that start must not have
  // touched the firewall.
  EXPECT_EQ(read_file(log_).find("firewall_allow"), std::string::npos);
  // The first round starts with a state file that says devices were allowed before, which must
  // close the rule. The second starts with the file as the first round left it, which must change
  // nothing.
  for (int round = 0; round < 2; ++round) {
    daemon_->stop(SIGTERM);
    // Written while the daemon is stopped, because the state is looked at on start. Only the first
    // round writes it, otherwise the second would close the rule again.
    if (round == 0) std::ofstream(daemon_->data() / "stream-allow-state.json") << R"({"ever":true,"last_scope":"sources"})";
    // Without this, wait_for() could match the "listening" line of the previous start.
    daemon_->clear_log();
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("listening on http://")) << daemon_->log();
    if (round == 0) ASSERT_TRUE(daemon_->wait_for("stream firewall closed at start (every allowed device is gone): applied=true"));
  }
  // A request that should not come cannot be waited for, so the second start gets half a second in
  // which a wrong one would show up.
  std::this_thread::sleep_for(500ms);
  auto log = read_file(log_);
  auto first = log.find(R"({"op":"firewall_allow","sources":["10.255.255.255"]})");
  EXPECT_NE(first, std::string::npos) << log;
  // The search begins at the end of the first request's line, so it finds only a further one.
  EXPECT_EQ(log.find("firewall_allow", log.find('\n', first)), std::string::npos) << "closed once, not again: " << log;
  EXPECT_EQ(read_file(daemon_->data() / "stream-allow-state.json"), R"({"ever":true,"last_scope":"nobody"})");
}

// The refusals run from the request alone to the broker's list: no name, a malformed id (the
// underscore), an unknown id, then a name that differs. Names are compared exactly, so "LAB J8"
// does not match "lab J8".
TEST_F(StreamE2e, UnpairChecksTheNameFirst) {
  struct Case {
    std::string path;
    int status;
    std::string message;
  } cases[] = {
      {"/v1/stream/clients/u-1", 400, "`name` (the paired client's name, shown in the approval prompt) is required"},
      {"/v1/stream/clients/u_1?name=x", 400, "invalid client id"},
      {"/v1/stream/clients/u-9?name=x", 404, "no paired stream client with that id"},
      {"/v1/stream/clients/u-1?name=LAB%20J8", 409, "the paired client with that id is named lab J8, not LAB J8; nothing was removed"},
  };
  for (const auto& c : cases) {
    auto r = curl({"-X", "DELETE"}, c.path);
    EXPECT_EQ(r.status, c.status) << c.path << r.body;
    EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
  }
  // Has to stay before the valid request below: it proves that none of the refused ones reached
  // the broker as a removal.
  EXPECT_EQ(read_file(log_).find("clients_unpair"), std::string::npos);
  auto r = curl({"-X", "DELETE"}, "/v1/stream/clients/u-1?name=lab%20J8");
  EXPECT_EQ(r.status, 200) << r.body;
  // The reply describes the removed entry as the client list showed it, including the filled-in
  // "enabled":true.
  EXPECT_EQ(r.body, R"({"ok":true,"removed":{"name":"lab J8","uuid":"u-1","enabled":true}})");
  EXPECT_NE(read_file(log_).find(R"({"op":"clients_unpair","uuid":"u-1"})"), std::string::npos);
}

// The viewer's side of the road: its refusal worded for the person, a
// machine that never paired, and entries that are not there.
TEST_F(StreamE2e, ViewerRefusalsAndNothingToRemove) {
  // In this mode the fake viewer publishes its attempt and then exits with 1 before it writes its
  // "paired" file, so the daemon sees a pending request while the viewer reports the refusal.
  auto r = j8_cli({"stream", "pair", "desk-b", "--json"}, "wrong_pin");
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"failed\",\"message\":\"desk-b got a different PIN than the viewer (wrong PIN); try again\"}\n")
      << r.err;
  // Makes the viewer's folder look like that of a machine that never paired: without this file
  // `identity --no-create` answers "exists": false.
  fs::remove(home_ / "view/identity");
  // Clears the record so that the search further down can only match calls made from here on.
  fs::remove(home_ / "view/calls.log");
  r = j8_cli({"stream", "unpair", "desk-b"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  // With no identity there is nothing to ask the device for, but the local side is still forgotten
  // and the command succeeds.
  EXPECT_EQ(r.out, "This machine has no stream identity yet; nothing to remove on desk-b.\nForgot desk-b locally.\n");
  r = j8_cli({"stream", "unpair", "desk-b", "--json", "--forget-identity"});
  EXPECT_EQ(r.out, "{\"ok\":true,\"device\":\"desk-b\",\"removed\":false,\"forgot_local\":true}\n") << r.err;
  // The log was written by Python's json.dumps, which puts a space after each comma, so the
  // searched text needs those spaces too.
  EXPECT_NE(read_file(home_ / "view/calls.log").find(R"(["forget", "--host", "127.0.0.1", "--identity", "--config-dir")"), std::string::npos);
  fs::remove(home_ / "view/calls.log");
  r = j8_cli({"stream", "unpair", "desk-b", "--uuid", "u-9"});
  EXPECT_EQ(r.out, "desk-b has no pairing for u-9; nothing to remove there.\n") << r.err;
  // The fake viewer logs each call it gets and the log was just removed, so a missing file means
  // the viewer was not run at all.
  EXPECT_FALSE(fs::exists(home_ / "view/calls.log")) << "no forget for another entry";
  // Two clients of one name: neither is removed.
  answer("clients_list", R"({"status":200,"body":{"named_certs":[{"name":"Dev PC","uuid":"a"},{"name":"Dev PC","uuid":"b/c"}]}})");
  r = j8_cli({"stream", "unpair", "desk-b", "--name", "Dev PC"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.err.find("desk-b has 2 paired clients named Dev PC (a, b/c); remove the right one with --uuid"), std::string::npos) << r.err;
  // The uuid and name go form-encoded; the daemon reads them back.
  r = j8_cli({"stream", "unpair", "desk-b", "--uuid", "a", "--name", "Dev PC", "--json"});
  // The entry was chosen by uuid and is not this machine's own, so the device drops it while the
  // local pairing stays: "forgot_local" is false.
  EXPECT_EQ(r.out, "{\"ok\":true,\"device\":\"desk-b\",\"removed\":true,\"forgot_local\":false}\n") << r.err;
  EXPECT_NE(read_file(log_).find(R"({"op":"clients_unpair","uuid":"a"})"), std::string::npos);
  EXPECT_NE(read_file(daemon_->audit_path()).find("unpaired the stream client Dev PC"), std::string::npos);
  r = j8_cli({"stream", "clients", "desk-b"});
  // The entry "a" is still listed after its removal because the broker replays a fixed reply; it
  // does not keep a list that changes.
  EXPECT_EQ(r.out, "a  Dev PC\nb/c  Dev PC\n");
  // A body without "named_certs" has to read as an empty list, not as an error.
  answer("clients_list", R"({"status":200,"body":{}})");
  r = j8_cli({"stream", "clients", "desk-b"});
  EXPECT_EQ(r.out, "No clients are paired with desk-b.\n");
}

// A TCP proxy in front of the device's daemon that reads the first
// `POST /v1/stream/pair` and closes its connection without an answer; it
// relays everything else and logs each request line.
constexpr std::string_view kDropFirstPair = R"py(
import socket, sys, os, threading
target, log, port_file = int(sys.argv[1]), sys.argv[2], sys.argv[3]
dropped = False
lock = threading.Lock()
def pump(a, b):
    try:
        while True:
            d = a.recv(65536)
            if not d: break
            b.sendall(d)
        b.shutdown(socket.SHUT_WR)
    except OSError:
        pass
def serve(c):
    global dropped
    head = b""
    while b"\r\n\r\n" not in head:
        d = c.recv(65536)
        if not d: c.close(); return
        head += d
    line = head.split(b"\r\n", 1)[0].decode()
    with lock:
        drop = not dropped and line.startswith("POST /v1/stream/pair ")
        dropped = dropped or drop
        with open(log, "a") as f: f.write(("dropped " if drop else "relayed ") + line + "\n")
    if drop:
        c.close(); return
    up = socket.create_connection(("127.0.0.1", target))
    up.sendall(head)
    t = threading.Thread(target=pump, args=(up, c), daemon=True); t.start()
    pump(c, up); t.join(); c.close(); up.close()
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0)); s.listen(16)
open(port_file + ".tmp", "w").write(str(s.getsockname()[1])); os.rename(port_file + ".tmp", port_file)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)py";

// A pairing request that got no answer is sent once more; the pairing then
// completes.
TEST_F(StreamE2e, PairingRequestWithoutAnAnswerIsTriedAgain) {
  fs::path proxy_log = home_ / "proxy.log", proxy_port = home_ / "proxy.port";
  j8::process::SpawnOptions o;
  // With -c the script's sys.argv starts at "-c", so the daemon's port, the log and the port file
  // arrive as arguments 1 to 3.
  o.argv = {"/usr/bin/python3", "-c", std::string(kDropFirstPair), std::to_string(port_), proxy_log.string(),
            proxy_port.string()};
  auto proxy = j8::process::spawn(o);
  // Waits up to 100 times 50 ms, 5 seconds. The proxy renames its port file into place, so once
  // the file exists the number in it is complete.
  for (int i = 0; i < 100 && !fs::exists(proxy_port); ++i) std::this_thread::sleep_for(50ms);
  auto port = static_cast<std::uint16_t>(std::stoi(read_file(proxy_port)));
  // Only this command goes through the proxy, which forwards to the daemon on port_.
  auto r = j8_cli({"stream", "pair", "desk-b", "--json"}, "", port);
  // Stopped before the first check, so that a failing ASSERT below cannot leave it running.
  proxy.kill_group(SIGKILL);
  proxy.wait();
  EXPECT_EQ(r.status.code, 0) << r.out << r.err << daemon_->drain();
  EXPECT_EQ(r.out, "{\"ok\":true,\"device\":\"desk-b\",\"already_paired\":false,\"name\":\"lab J8\"}\n") << r.err;
  auto log = read_file(proxy_log);
  auto dropped = log.find("dropped POST /v1/stream/pair HTTP/1.1\n");
  ASSERT_NE(dropped, std::string::npos) << log;
  // Starts the search at the dropped request, so the relayed one must have come after it; one
  // relayed earlier would not count.
  EXPECT_NE(log.find("relayed POST /v1/stream/pair HTTP/1.1\n", dropped), std::string::npos) << log;
  EXPECT_NE(read_file(log_).find(R"("op":"pair_finish")"), std::string::npos);
}

// The steps build on each other through the viewer's folder: the first pairing leaves "identity"
// and "paired" files, which the second pairing, the dry run and the unpairing then rely on.
TEST_F(StreamE2e, PairAndUnpairJsonWithTheViewer) {
  auto r = j8_cli({"stream", "pair", "desk-b", "--json"});
  EXPECT_EQ(r.status.code, 0) << r.out << r.err << daemon_->drain();
  EXPECT_EQ(r.out, "{\"ok\":true,\"device\":\"desk-b\",\"already_paired\":false,\"name\":\"lab J8\"}\n") << r.err;
  // The PIN and the attempt id reach the viewer on its standard input only.
  std::string calls = read_file(home_ / "view/calls.log");
  // Both stay empty if the log holds no `pair` call, and the size checks after the loop catch
  // that.
  std::string pin, attempt;
  std::istringstream lines(calls);
  for (std::string line; std::getline(lines, line);) {
    auto call = bj::parse(line).as_object();
    auto args = call.at("args").as_array();
    if (args.at(0) != "pair") continue;
    auto input = std::string(call.at("stdin").as_string());
    // The fake viewer takes the PIN from the first line of its input and the attempt id from the
    // next, so "1234\nabcd\n" splits into "1234" and, once the final newline is stripped, "abcd".
    pin = input.substr(0, input.find('\n'));
    attempt = input.substr(input.find('\n') + 1);
    while (!attempt.empty() && attempt.back() == '\n') attempt.pop_back();
    EXPECT_EQ(bj::serialize(args).find(pin), std::string::npos) << line;
    EXPECT_EQ(bj::serialize(args).find(attempt), std::string::npos) << line;
    // The arguments were parsed and written again by Boost.JSON, which puts no space after commas,
    // unlike the raw text of calls.log. The "-" in place of a value tells the viewer to read it
    // from standard input.
    EXPECT_NE(bj::serialize(args).find(R"("--pin","-")"), std::string::npos) << line;
    EXPECT_NE(bj::serialize(args).find(R"("--attempt-id","-")"), std::string::npos) << line;
  }
  // An ASSERT because the broker log is searched for this PIN next, and an empty one would make
  // that search say little.
  ASSERT_EQ(pin.size(), 4u) << calls;
  // 32 hex digits fit the 16 to 64 that the daemon accepts as a client_id.
  EXPECT_EQ(attempt.size(), 32u) << calls;
  // The device's daemon handed the host the same PIN.
  EXPECT_NE(read_file(log_).find(R"("op":"pair_finish","token":"tk-1","pin":")" + pin + "\""), std::string::npos);

  r = j8_cli({"stream", "pair", "desk-b", "--json"});
  // The viewer's status now says paired, so no new pairing is made; the name comes from its
  // identity.
  EXPECT_EQ(r.out, "{\"ok\":true,\"device\":\"desk-b\",\"already_paired\":true,\"name\":\"lab J8\"}\n") << r.err;

  // Watching: checked and paired, the viewer's command printed, not run.
  r = j8_cli({"stream", "desk-b", "--dry-run", "--quality", "1440p120"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  // "1440p120" becomes height 1440, the 16:9 width 1440 * 16 / 9 = 2560, and 120 frames per
  // second.
  EXPECT_EQ(r.out, "Already paired with desk-b (as lab J8).\nConnection: direct (never via a cloud relay). " + (home_ / "viewer/j8-stream-view").string() +
                       " --host 127.0.0.1 --app Desktop --width 2560 --height 1440 --fps 120 --window --label desk-b"
                       " --config-dir " + (home_ / "view").string() + "\n");
  // One row for each way to be wrong: a height that is not offered, no frame rate, and a rate one
  // above the limit of 240. The first row names std::pair so that the list has an element type;
  // the other braces convert to it.
  for (auto [quality, message] : {std::pair{"800p60", "resolution must be 720, 1080, 1440, 2160 or 4k (got \"800\")"},
                                  {"4k", "quality must end with a frame rate, like 1080p60 (got \"4k\")"},
                                  {"1080p241", "the frame rate must be between 10 and 240"}}) {
    r = j8_cli({"stream", "desk-b", "--quality", quality});
    EXPECT_EQ(r.status.code, 1);
    EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
  }

  r = j8_cli({"stream", "clients", "desk-b"});
  EXPECT_EQ(r.out, "u-1  lab J8\nu-2  Old  (disabled)\n") << r.err;

  // With neither --uuid nor --name the command looks for this machine's own entry: the viewer's
  // identity is named "lab J8", which is u-1 in the device's list.
  r = j8_cli({"stream", "unpair", "desk-b", "--json"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_EQ(r.out, "{\"ok\":true,\"device\":\"desk-b\",\"removed\":true,\"forgot_local\":true}\n") << r.err;
  EXPECT_NE(read_file(log_).find(R"({"op":"clients_unpair","uuid":"u-1"})"), std::string::npos);

  // Failures: one JSON line and exit status 1.
  fs::remove(home_ / "view/paired");
  answer("status", R"({"status":200,"body":{"running":false,"pid":null}})");
  // Removing the "paired" file above is what makes this a new attempt; otherwise the command could
  // stop at "already paired" and not reach the host's state.
  r = j8_cli({"stream", "pair", "desk-b", "--json"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_EQ(r.out, "{\"ok\":false,\"error\":\"failed\",\"message\":\"The V8 Edavid ariz is installed on desk-b but not running\"}\n");
  // Puts the running status back, so that the next failure can only come from the refused removal.
  set_answers(host_answers());
  answer("clients_unpair", R"({"status":200,"body":{"status":false}})");
  r = j8_cli({"stream", "unpair", "desk-b", "--uuid", "u-2", "--json"});
  EXPECT_EQ(r.status.code, 1);
  auto failure = bj::parse(r.out).as_object();
  EXPECT_EQ(failure.at("ok"), false);
  // A refusal by the device's daemon keeps the daemon's error kind, whereas the failures above
  // report "failed".
  EXPECT_EQ(failure.at("error"), "unavailable") << r.out;
  EXPECT_NE(std::string(failure.at("message").as_string()).find("desk-b did not remove the pairing: "), std::string::npos) << r.out;
}

}  // namespace

namespace {

// `j8 stream host-secret` on a real Secret Service: gnome-keyring on a
// private D-Bus session, read and written beside it with secret-tool.
TEST(StreamHostSecret, KeystoreActionsAgainstGnomeKeyring) {
  fs::path home = fs::path(::testing::TempDir()) / ("stream_secret_" + std::to_string(::getpid()));
  fs::remove_all(home);
  fs::create_directories(home);
  // Lives for the whole test: all the rows below work on this one keyring.
  j8::e2e::Keyring keyring(home / "keyring");
  const std::string& bus = keyring.address;
  ASSERT_FALSE(bus.empty());
  std::map<std::string, std::optional<std::string>> env{
      {"HOME", home.string()}, {"XDG_RUNTIME_DIR", home.string()}, {"DBUS_SESSION_BUS_ADDRESS", bus}};
  auto lookup = [&](const char* service) { return keyring.lookup(service, "j8admin"); };
  // secret-tool reads the secret from its standard input, so the text is passed without a newline
  // to be stored exactly.
  auto store = [&](const char* service, const std::string& secret) {
    j8::process::run_capture({"secret-tool", "store", "--label", "x", "service", service, "user", "j8admin"},
                             {.env_changes = env, .stdin_data = secret});
  };
  const fs::path file = home / "pw.txt", result = home / "result.txt";
  // The rows run in order on one keyring, so stored_new and stored_old describe what all rows so
  // far have left, not just the current one. An example: "abcdefgh\r\n" is stored as its 8
  // characters, then "abcdefg" is refused with 7 and the first value must still be there. Deleting
  // twice succeeds both times.
  struct Case {
    std::string setup;  // "legacy": a legacy entry first; "file": the password file
    std::vector<std::string> args;
    std::string input;
    int code;
    std::string out, err, stored_new, stored_old;
  } cases[] = {
      {"", {"exists"}, "", 1, "", "not stored", "", ""},
      {"", {"set"}, "abcdefgh\r\n", 0, "stored\n", "", "abcdefgh", ""},
      {"", {"exists"}, "", 0, "stored (j8-stream-host)\n", "", "abcdefgh", ""},
      {"", {"set"}, "abcdefg\n", 1, "", "the password must be at least 8 characters (read from stdin)", "abcdefgh", ""},
      {"", {"delete"}, "", 0, "", "", "", ""},
      {"", {"delete"}, "", 0, "", "", "", ""},
      {"file", {"set", "--file", file.string()}, "", 0, "stored\n", "", "from-a-file", ""},
      {"", {"set", "--file", (home / "missing").string()}, "", 1, "", "reading " + (home / "missing").string(), "from-a-file", ""},
      {"legacy", {"exists"}, "", 0, "stored (legacy j8-stream-sunshine; `j8 stream host-secret migrate` renames it)\n", "",
       "", "old-secret-1"},
      {"legacy", {"migrate", "--out", result.string()}, "", 0, "ok migrated\n", "", "old-secret-1", ""},
      {"", {"delete"}, "", 0, "", "", "", ""},
      {"", {"migrate", "--out", result.string()}, "", 0, "ok neither\nnothing stored under either name\n", "", "", ""},
      {"", {"Set"}, "", 1, "", "unknown action \"Set\" (set | exists | migrate | delete)", "", ""},
  };
  for (const auto& c : cases) {
    if (c.setup == "legacy") {
      // Removes the entry under the current name, so that the legacy one is all the command can
      // find.
      j8::process::run_capture({"secret-tool", "clear", "service", "j8-stream-host", "user", "j8admin"}, {.env_changes = env});
      // The migrate row expects nothing left under the old name, so its stored_old is empty and
      // cannot supply the value to store; the fixed one is used instead.
      store("j8-stream-sunshine", c.stored_old.empty() ? "old-secret-1" : c.stored_old);
    }
    // The trailing newline must not become part of the password: the row expects "from-a-file".
    if (c.setup == "file") std::ofstream(file) << "from-a-file\n";
    std::vector<std::string> argv{J8_PROGRAM, "stream", "host-secret"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = j8::process::run_capture(argv, {.env_changes = env, .stdin_data = c.input, .timeout = std::chrono::seconds(60)});
    SCOPED_TRACE(bj::serialize(bj::value_from(c.args)));
    EXPECT_EQ(r.status.code, c.code) << r.err;
    EXPECT_EQ(r.out, c.out) << r.err;
    // Standard output has to match exactly, but the error text is only searched for the expected
    // part, and not looked at when the row names none.
    if (!c.err.empty()) EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Read through secret-tool, not through `j8`, so the check does not depend on the program
    // being tested. An entry that is not there reads as an empty string.
    EXPECT_EQ(lookup("j8-stream-host"), c.stored_new);
    EXPECT_EQ(lookup("j8-stream-sunshine"), c.stored_old);
    // Once the password is stored, the command must have deleted the file it was read from.
    if (c.setup == "file") EXPECT_FALSE(fs::exists(file));
    // The result file holds only the first line of the output: from "ok neither\nnothing stored
    // under either name\n" it keeps "ok neither\n".
    if (c.args[0] == "migrate") EXPECT_EQ(read_file(result), c.out.substr(0, c.out.find('\n') + 1));
    // "secret-1" is the end of "old-secret-1", so this catches the stored password being printed,
    // even in part.
    EXPECT_EQ(r.out.find("secret-1"), std::string::npos);
  }
  std::error_code ec;  // the keyring's last files may still be going
  fs::remove_all(home, ec);
}

}  // namespace

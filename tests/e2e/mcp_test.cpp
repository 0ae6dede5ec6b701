// The real `j8 mcp` driven by the MCP SDK's clients (1.x and 2.x, pinned
// under build/agent-peers) and by raw JSON-RPC lines, against a real daemon
// on a port of its own, reached as the tailnet device "box" of a fake
// `tailscale`.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "tests/e2e/clipboard_display.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/tailnet.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using j8::test_files::slurp;
using j8::test_files::write_random;

// Without J8_SOURCE_DIR the current directory is taken as the source root, so a run by hand has to
// start there or the client script, the catalogue and the pinned peers are not found.
stdfs::path source_dir() {
  const char* s = std::getenv("J8_SOURCE_DIR");
  return s ? stdfs::path(s) : stdfs::current_path();
}
// Used in two ways: handed to the client script as MCP_PEERS, and its `bin` put on PATH where
// InstallClaudeRegistersWithClaudeCode needs a `claude`.
stdfs::path peers() { return source_dir() / "build/agent-peers"; }
stdfs::path client_script() { return source_dir() / "tests/e2e/data/mcp_client.cjs"; }

// Peer "box" at 127.0.0.1: the daemon under test, on its own port.
std::string fake_tailscale() {
  // Both machines carry UserID 7, so "box" belongs to the same owner as "pc". Its only address is
  // loopback, which is what leads calls for device "box" to the daemon or fake server listening on
  // port_.
  std::string status =
      R"({"BackendState":"Running","Self":{"HostName":"pc","DNSName":"pc.tail.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":true,"UserID":7},)"
      R"("Peer":{"p0":{"HostName":"box","DNSName":"box.tail.ts.net.","TailscaleIPs":["127.0.0.1"],"Online":true,"UserID":7,"CurAddr":"10.0.0.2:41641"}},)"
      R"("User":{"7":{"ID":7,"LoginName":"me@example.com"}}})";
  // The heredoc delimiter is quoted, so the shell copies the JSON without expanding anything in
  // it. The closing J has to stand alone at the start of its line, hence the newline on either
  // side. Any other subcommand succeeds and prints nothing.
  return "case \"$1\" in\nip) echo 100.64.0.1 ;;\nstatus) cat <<'J'\n" + status + "\nJ\n;;\n*) exit 0 ;;\nesac\n";
}

// gtest builds a new fixture object for each test, so each one has its own directory, port and
// fake `tailscale`. A test picks its server itself: start_daemon(), a daemon with an environment
// of its own, a fake device, or none where the MCP server can answer alone. client() then runs the
// node script, which gets its scenario and arguments as JSON and prints one JSON line back.
class McpE2e : public ::testing::Test {
 protected:
  // Two script folders are kept apart: `bin` goes on the daemon's PATH and `client-bin` on that of
  // `j8 mcp`. A script put into the wrong one is not seen by the process that should run it.
  void SetUp() override {
    // Both folders come first on their PATH, so these scripts win over real programs of the same
    // name in /usr/bin. The daemon thus meets a pkcheck that agrees and a systemd-inhibit that
    // fails, whatever the host has installed.
    j8::e2e::write_script(temp_.path() / "bin", "pkcheck", "exit 0");
    j8::e2e::write_script(temp_.path() / "bin", "systemd-inhibit", "exit 1");
    j8::e2e::write_script(temp_.path() / "client-bin", "tailscale", fake_tailscale());
    // The folder has to exist before the stream below opens connect.json in it, since ofstream
    // creates files but no directories. child_env() points XDG_CONFIG_HOME at client-home, which
    // makes this J8 folder the client's configuration.
    stdfs::create_directories(temp_.path() / "client-home" / "J8");
    // A dial endpoint of this test's own, where nothing listens: another
    // test's daemon on the default port must not answer for R8 Aririre here.
    std::ofstream(temp_.path() / "client-home" / "J8" / "connect.json")
        << R"({"local_port":)" << j8::e2e::free_port() << "}";
    stdfs::create_directories(temp_.path() / "run");
    // This folder becomes XDG_RUNTIME_DIR, which the XDG base directory specification wants
    // accessible to its owner alone (0700). The call replaces the mode, so the umask in force at
    // creation does not matter.
    stdfs::permissions(temp_.path() / "run", stdfs::perms::owner_all);
  }

  // Brings up a daemon whose policy allows commands and file access. Tests that need another
  // policy or more environment variables build the daemon themselves, because the environment has
  // to be complete before start().
  void start_daemon() {
    daemon_ = std::make_unique<j8::e2e::Daemon>(temp_.path(), std::to_string(port_));
    // The scripts from SetUp come first, then the system folders. It is set before start() because
    // a process gets its environment when it is spawned.
    daemon_->env["PATH"] = (temp_.path() / "bin").string() + ":/usr/bin:/bin";
    daemon_->start();
    // The log line is the sign of readiness: the policy request that follows needs a listening
    // daemon. On a timeout the whole log goes into the failure message.
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
    // curl drops the body and prints only the status code, so its whole standard output is "200"
    // on success. If it cannot connect it prints another code and the assertion below shows it.
    auto out = j8::e2e::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                             "content-type: application/json", "--data-binary",
                             R"({"default":{"run":"allow","files":"allow","files_write":"allow"}})",
                             "http://127.0.0.1:" + std::to_string(port_) + "/v1/policy"});
    ASSERT_EQ(out.out, "200");
  }

  // The environment of `j8 mcp`.
  bj::object child_env(std::uint16_t port) const {
    // Sent to the client script as one JSON object, so each value is a string, numbers included.
    // HOME, the configuration and the runtime folder all lie inside temp_, which keeps the user's
    // own J8 settings out of the test.
    return bj::object{{"PATH", (temp_.path() / "client-bin").string() + ":/usr/bin:/bin"},
                      {"HOME", (temp_.path() / "client-home").string()},
                      {"XDG_CONFIG_HOME", (temp_.path() / "client-home").string()},
                      {"XDG_RUNTIME_DIR", (temp_.path() / "run").string()},
                      {"J8_DAEMON_PORT", std::to_string(port)},
                      {"J8_CLIENT_APPROVAL_WAIT_S", "20"},
                      {"J8_STREAMS", "1"},
                      {"J8_CHUNK_MB", "1"},
                      {"J8_LOG", "warn"}};
  }

  // Runs one scenario of the node script and returns its answer. A port of 0 stands for port_, the
  // port the fixture's own daemon uses. The limit covers the whole node run, not a single call.
  bj::value client(const std::string& scenario, const bj::value& args, std::uint16_t port = 0,
                   std::chrono::seconds limit = 240s) {
    auto r = j8::e2e::run({"env", "MCP_PEERS=" + peers().string(),
                           "MCP_CHILD_ENV=" + bj::serialize(child_env(port ? port : port_)), "node",
                           client_script().string(), scenario, bj::serialize(args)},
                          limit);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one. The run therefore goes on to parse whatever was printed. Standard
    // error is cut to 2000 characters to keep the message readable.
    EXPECT_EQ(r.status.code, 0) << scenario << ": " << r.out << r.err.substr(0, 2000);
    // Only the first line of standard output is the answer. Without a newline find() gives npos,
    // and substr() then takes the whole output.
    std::string last = r.out.substr(0, r.out.find('\n'));
    // An empty first line gives an empty object instead of a parse error. The caller's next at()
    // throws on the absent key, which gtest reports as a failure of that test next to the message
    // from the status check.
    if (last.empty()) return bj::object{};
    return bj::parse(last);
  }

  // Throws when the item has no string member "text", for example on an image item, so a caller
  // picks the content index that holds text.
  static std::string text_of(const bj::value& item) { return std::string(item.at("text").as_string()); }

  // Members are destroyed in reverse order, so daemon_ goes before the directory it works in.
  // Declaring temp_ after daemon_ would take the folder away first.
  j8::fs::test::TempDir temp_;
  // Chosen once per test and shared: the daemon is started on it, the policy is sent to it, and
  // child_env() passes it on as J8_DAEMON_PORT. If they differed, "box" would not answer.
  std::uint16_t port_ = j8::e2e::free_port();
  std::unique_ptr<j8::e2e::Daemon> daemon_;
};

// Reads and parses the file anew on each call and returns by value. A caller that keeps a
// reference into the catalogue has to store the result in a local first.
bj::value fixture() { return bj::parse(slurp(source_dir() / "tests/e2e/data/mcp_catalogue.json")); }

TEST_F(McpE2e, HandshakeAgreesOnTheAskedVersionOrFallsBack) {
  // Pairs of the version asked for and the version agreed. A version the handshake knows comes
  // back unchanged; 1999-01-01 gets 2025-11-25. So does 2026-07-28, although server/discover lists
  // it as supported: `initialize` does not agree to it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"2024-11-05", "2024-11-05"}, {"2025-06-18", "2025-06-18"}, {"2026-07-28", "2025-11-25"}, {"1999-01-01", "2025-11-25"}};
  bj::array asked;
  for (auto& c : cases) asked.emplace_back(c.first);
  // No daemon is started, as the handshake is answered by `j8 mcp` itself. The answer is an object
  // keyed by the version asked for, which is how the loop below finds each result.
  bj::value out = client("versions", bj::object{{"versions", asked}});
  const std::string instructions(fixture().at("instructions").as_string());
  for (auto& [ask, agreed] : cases) {
    const auto& r = out.at(ask).as_object();
    EXPECT_EQ(r.at("protocolVersion").as_string(), agreed) << ask;
    // Comparing the serialized text also fixes the order of members and rules out extra ones. The
    // same check on serverInfo contains the program's version, so that line changes with each
    // version bump.
    EXPECT_EQ(bj::serialize(r.at("capabilities")), R"({"tools":{}})");
    EXPECT_EQ(bj::serialize(r.at("serverInfo")), R"({"name":"j8","version":"0.1.10-beta"})");
    EXPECT_EQ(r.at("instructions").as_string(), instructions);
    // The four members are the ones checked above; a fifth would pass those checks unseen.
    EXPECT_EQ(r.size(), 4u);
  }
}

// tools/list through the SDK: the catalogue, byte for byte and in order; ajv
// compiles every schema.
TEST_F(McpE2e, ToolListIsTheCatalogue) {
  bj::value out = client("catalogue", bj::object{});
  // Kept in a local because `expected` refers into it. Taking the reference straight from
  // fixture() would leave it pointing into a destroyed temporary.
  const bj::value catalogue = fixture();
  const auto& expected = catalogue.at("tools").as_array();
  const auto& tools = out.at("tools").as_array();
  // ASSERT, since the loop indexes both arrays with the same i and would run past the shorter one.
  ASSERT_EQ(tools.size(), expected.size());
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const auto& t = tools[i].as_object();
    // Compared position by position, so a tool that is present but moved fails here too.
    EXPECT_EQ(t.at("name"), expected[i].at("name"));
    EXPECT_EQ(t.at("description"), expected[i].at("description")) << t.at("name");
    EXPECT_EQ(t.size(), 3u) << t.at("name");  // no title, annotations, outputSchema, icons, _meta
    const auto& schema = t.at("inputSchema").as_object();
    // `devices` takes no arguments and has the bare object schema, without the $schema member that
    // the other tools carry.
    if (t.at("name") == "devices") {
      EXPECT_EQ(bj::serialize(schema), R"({"type":"object","properties":{}})");
    } else {
      EXPECT_EQ(schema.at("$schema"), "https://json-schema.org/draft/2020-12/schema");
      EXPECT_FALSE(schema.contains("title"));
    }
  }
  // Failures are collected by the script and printed whole, so one run shows each schema that ajv
  // could not compile.
  EXPECT_EQ(out.at("ajvFailures").as_array().size(), 0u) << bj::serialize(out.at("ajvFailures"));
  EXPECT_EQ(out.at("server").at("instructions"), fixture().at("instructions"));
}

// Per record: valid, wrong type, missing, null, unknown member, 5.0 for an
// integer and null for an optional member; ajv and the reader agree, and
// the reader's refusals are worded as the readers word them.
TEST_F(McpE2e, AjvAndTheReaderAgreeOnEveryRecordsArguments) {
  bj::value out = client("agree", bj::object{});
  const auto& rows = out.at("rows").as_array();
  // Guards the loop below: with an empty or cut-off list of rows it would check little or nothing
  // and still pass.
  EXPECT_GT(rows.size(), 100u);
  for (const auto& row : rows) {
    const auto& r = row.as_object();
    // The two verdicts only have to be equal. A row where both refuse is as good as one where both
    // accept; a schema stricter or laxer than the reader is what fails.
    EXPECT_EQ(r.at("ajvOk"), r.at("readerOk")) << bj::serialize(r);
    // Here presence alone is the failure: a row that carries "wording" or "footer" at all is
    // printed and fails, whatever the member holds.
    EXPECT_FALSE(r.contains("wording")) << bj::serialize(r);
    EXPECT_FALSE(r.contains("footer")) << bj::serialize(r);
  }
}

// Sends raw lines without the SDK, so that requests a well-behaved client would not make can be
// tried. No daemon is started: each answer checked here comes from `j8 mcp` before a device is
// needed.
TEST_F(McpE2e, WireRulesOfRequestsAndMeta) {
  // The two _meta fields that a request needs when no handshake came before it. The answer to id
  // 1, which has neither, names exactly these two.
  const bj::object meta26{{"io.modelcontextprotocol/protocolVersion", "2026-07-28"},
                          {"io.modelcontextprotocol/clientCapabilities", bj::object{}}};
  auto req = [](int id, const char* method, bj::object params = {}, int at = 0) {
    bj::object m{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    // With no parameters the member is left out altogether instead of being sent as an empty
    // object, so id 1 and id 4 go out with no "params".
    if (!params.empty()) m["params"] = std::move(params);
    return bj::object{{"msg", m}, {"atMs", at}};
  };
  // The times set the stages. Ids 1 and 2 go out at 0, before any handshake; `initialize` follows
  // at 100, the ordinary session requests at 200, and a 2026-07-28 discover at 300 inside the
  // session. Ids 2 and 4 are both `ping`: under the 2026-07-28 _meta the method does not exist, in
  // the session it answers {}.
  bj::array lines{
      req(1, "server/discover"),
      req(2, "ping", bj::object{{"_meta", meta26}}),
      bj::object{{"msg", bj::object{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "initialize"},
                                    {"params", bj::object{{"protocolVersion", "2025-06-18"}, {"capabilities", bj::object{}},
                                                          {"clientInfo", bj::object{{"name", "t"}, {"version", "1"}}}}}}},
                 {"atMs", 100}},
      req(4, "ping", {}, 200),
      req(5, "ping", bj::object{{"_meta", bj::object{{"io.modelcontextprotocol/protocolVersion", "1999-01-01"}}}}, 200),
      req(6, "resources/read", {}, 200),
      req(7, "prompts/list", {}, 200),
      req(8, "tools/call", bj::object{{"name", "nope"}}, 200),
      req(9, "tools/call", bj::object{{"name", "kill_switch"}, {"arguments", bj::object{{"device", "nosuch"}, {"engaged", false}}}}, 200),
      req(10, "tools/call", bj::object{{"name", "record"}, {"arguments", bj::object{{"seconds", "x"}}}}, 200),
      req(12, "tools/call", bj::object{{"name", "transfer"}, {"arguments", bj::object{{"src_device", "a"}, {"src_path", "rel/x"}, {"dst_device", "b"}, {"dst_path", "/y"}}}}, 200),
      bj::object{{"msg", "not json"}, {"atMs", 200}},
      req(11, "server/discover", bj::object{{"_meta", meta26}}, 300),
  };
  // The wait of 1500 ms leaves 1200 ms after the last line, sent at 300, for the answers to come
  // in.
  bj::value out = client("raw", bj::object{{"lines", lines}, {"waitMs", 1500}});
  std::map<std::int64_t, bj::object> by_id;
  // Keyed by id because answers need not arrive in the order of the requests. as_int64() throws on
  // anything but an integer, so an answer whose id is null would fail the test here.
  for (const auto& a : out.at("answers").as_array()) by_id[a.at("id").as_int64()] = a.as_object();
  // For an id without an answer, operator[] inserts an empty object and at() then throws, so a
  // request left unanswered fails the test and is not passed over.
  auto error = [&](int id) { return bj::serialize(by_id[id].at("error")); };
  EXPECT_EQ(error(1),
            R"({"code":-32602,"message":"request _meta is missing or has malformed required fields: io.modelcontextprotocol/protocolVersion, io.modelcontextprotocol/clientCapabilities"})");
  // For an unknown method the message is just the method's name, as again for id 6. prompts/list
  // (id 7) is not such a case: it succeeds with an empty list.
  EXPECT_EQ(error(2), R"({"code":-32601,"message":"ping"})");
  EXPECT_EQ(by_id[3].at("result").at("protocolVersion"), "2025-06-18");
  EXPECT_EQ(bj::serialize(by_id[4].at("result")), "{}");
  EXPECT_EQ(error(5),
            R"({"code":-32022,"message":"Unsupported protocol version","data":{"requested":"1999-01-01","supported":["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"]}})");
  EXPECT_EQ(error(6), R"({"code":-32601,"message":"resources/read"})");
  EXPECT_EQ(bj::serialize(by_id[7].at("result")), R"({"prompts":[]})");
  // A tool that does not exist is a JSON-RPC error. Refused arguments to a tool that does exist
  // (ids 9, 10 and 12) come back as a normal result with isError set, so the model can read the
  // reason.
  EXPECT_EQ(error(8), R"({"code":-32602,"message":"tool not found"})");
  // The device "nosuch" is no peer of the fake tailnet, yet the answer is about releasing the
  // switch: that refusal comes before the device is looked up. The raw string needs the delimiter
  // j because the text itself contains a parenthesis followed by a quote.
  EXPECT_EQ(bj::serialize(by_id[9].at("result")),
            R"j({"content":[{"type":"text","text":"releasing the kill switch is a decision for a person: run `j8 kill --off` on nosuch (agents can only engage it)"}],"isError":true})j");
  EXPECT_EQ(bj::serialize(by_id[10].at("result")),
            R"({"content":[{"type":"text","text":"failed to deserialize parameters: invalid type: string \"x\", expected u32"}],"isError":true})");
  // "a" and "b" are no peers either, so this text also shows that the path is checked before
  // either device is resolved.
  EXPECT_EQ(bj::serialize(by_id[12].at("result")),
            R"({"content":[{"type":"text","text":"src_path must be an absolute path (or ~/path), got \"rel/x\""}],"isError":true})");
  const auto& discover = by_id[11].at("result").as_object();
  EXPECT_EQ(bj::serialize(discover.at("supportedVersions")),
            R"(["2024-11-05","2025-03-26","2025-06-18","2025-11-25","2026-07-28"])");
  EXPECT_EQ(bj::serialize(discover.at("_meta")), R"({"io.modelcontextprotocol/serverInfo":{"name":"j8","version":"0.1.10-beta"}})");
  EXPECT_EQ(out.at("code"), 0);
}

// One call per family against the daemon, with the footer naming the route;
// a copy with a progress token gets notifications that count its bytes.
TEST_F(McpE2e, ToolFamiliesReachTheDaemon) {
  start_daemon();
  // Client and daemon run on one file system, so the test can look at both the "remote" and the
  // local end of a copy directly.
  const stdfs::path here = temp_.path() / "here";
  // The space and the ampersand would break a remote path put into a URL without encoding.
  // create_directories() makes `here` on the way.
  stdfs::create_directories(here / "dir with & space");
  // 96 MB against chunks of 1 MB and a single stream makes the copy long enough to report progress
  // on the way.
  write_random(here / "big.bin", 96'000'000, 3);
  // The order matters: `get` fetches the up.bin that `put` stored, and the kill switch would
  // refuse calls that came after it. Labels name the results, so each has to be unique. `devices`
  // is given an argument its schema does not list and still has to return its listing.
  bj::array calls{
      bj::object{{"label", "info"}, {"name", "info"}, {"arguments", bj::object{{"device", "box"}}}},
      bj::object{{"label", "run"}, {"name", "run"}, {"arguments", bj::object{{"device", "box"}, {"cmd", "sh"}, {"args", bj::array{"-c", "echo hi; exit 3"}}}}},
      bj::object{{"label", "list"}, {"name", "files_list"}, {"arguments", bj::object{{"device", "box"}, {"path", here.string()}}}},
      bj::object{{"label", "put"}, {"name", "files_put"}, {"progress", true},
                 {"arguments", bj::object{{"device", "box"}, {"local_path", (here / "big.bin").string()}, {"remote_path", (here / "dir with & space" / "up.bin").string()}}}},
      bj::object{{"label", "get"}, {"name", "files_get"},
                 {"arguments", bj::object{{"device", "box"}, {"remote_path", (here / "dir with & space" / "up.bin").string()}, {"local_path", (here / "down.bin").string()}}}},
      bj::object{{"label", "unknown device"}, {"name", "info"}, {"arguments", bj::object{{"device", "nosuch"}}}},
      bj::object{{"label", "devices"}, {"name", "devices"}, {"arguments", bj::object{{"ignored", 1}}}},
      bj::object{{"label", "agents"}, {"name", "agents_list"}, {"arguments", bj::object{{"device", "box"}}}},
      bj::object{{"label", "approvals"}, {"name", "approvals"}, {"arguments", bj::object{{"device", "box"}}}},
      // A local side is tidied lexically before the copy engine opens it.
      bj::object{{"label", "copy"}, {"name", "files_copy"},
                 {"arguments", bj::object{{"src", "box:" + (here / "big.bin").string()}, {"dst", (here / "dir with & space" / ".." / "copied.bin").string()}}}},
      // Last: the kill switch engaged, the next run is refused as locked.
      bj::object{{"label", "kill"}, {"name", "kill_switch"}, {"arguments", bj::object{{"device", "box"}, {"engaged", true}}}},
      bj::object{{"label", "locked"}, {"name", "run"}, {"arguments", bj::object{{"device", "box"}, {"cmd", "true"}}}},
  };
  bj::value out = client("calls", bj::object{{"calls", calls}});
  for (const char* label : {"info", "run", "list", "put", "get"}) {
    const auto& r = out.at(label).as_object();
    EXPECT_FALSE(r.at("isError").as_bool()) << label << ": " << bj::serialize(r);
    const auto& content = r.at("content").as_array();
    // One item with the result and one with the footer. rfind() with position 0 tests whether the
    // text starts with the given words.
    ASSERT_EQ(content.size(), 2u) << label;
    EXPECT_EQ(text_of(content.back()).rfind("[j8] device=box route=", 0), 0u) << text_of(content.back());
  }
  // The command ends with exit code 3, yet the loop above wanted isError false: a command that ran
  // and failed is a successful tool call, and its code is part of the result.
  auto run = bj::parse(text_of(out.at("run").at("content").at(0)));
  EXPECT_EQ(run.at("exit_code"), 3);
  EXPECT_EQ(run.at("stdout"), "hi\n");
  EXPECT_NE(text_of(out.at("list").at("content").at(0)).find("dir with & space"), std::string::npos);
  const auto& progress = out.at("put").at("progress").as_array();
  ASSERT_FALSE(progress.empty());
  // They leave from tasks of their own, so their order on the wire is free.
  bool whole = false;
  // One notification with the full size as its total is enough. contains() is asked first, because
  // at() throws on a notification without a total.
  for (const auto& n : progress) whole |= n.as_object().contains("total") && n.at("total") == 96'000'000;
  EXPECT_TRUE(whole) << bj::serialize(progress);
  // Covers both directions at once: big.bin was put as up.bin, and up.bin was fetched as down.bin,
  // so damage on either way makes the two differ.
  EXPECT_EQ(slurp(here / "down.bin"), slurp(here / "big.bin"));
  EXPECT_EQ(out.at("get").at("progress").as_array().size(), 0u);  // no token, no notifications
  EXPECT_FALSE(out.at("kill").at("isError").as_bool()) << bj::serialize(out.at("kill"));
  const auto& locked = out.at("locked").as_object();
  EXPECT_TRUE(locked.at("isError").as_bool());
  // start_daemon() set `run` to allow, so the refusal can only be due to the engaged switch. The
  // text names the device and the reason before any detail.
  EXPECT_EQ(text_of(locked.at("content").at(0)).rfind("box refused (locked): ", 0), 0u) << bj::serialize(locked);
  for (const char* label : {"agents", "approvals", "copy"})
    EXPECT_FALSE(out.at(label).at("isError").as_bool()) << label << ": " << bj::serialize(out.at(label));
  // The destination was given as `dir with & space/../copied.bin`, which tidied lexically is
  // copied.bin directly in `here`.
  EXPECT_EQ(slurp(here / "copied.bin"), slurp(here / "big.bin"));
  auto devices = bj::parse(text_of(out.at("devices").at("content").at(0)));
  EXPECT_EQ(out.at("devices").at("content").as_array().size(), 1u);  // no device resolved, no footer
  // The note appears because SetUp wrote a port into connect.json on which nothing listens. The
  // listing still succeeds with what the tailnet offers.
  EXPECT_EQ(bj::serialize(devices.at("notes")),
            R"(["R8 Aririre is not running on this machine, so devices that are not on the tailnet cannot be listed"])");
  bool box = false;
  for (const auto& row : devices.at("devices").as_array()) box |= row.at("device") == "box";
  EXPECT_TRUE(box) << bj::serialize(devices);
  const auto& unknown = out.at("unknown device").as_object();
  EXPECT_TRUE(unknown.at("isError").as_bool());
  EXPECT_EQ(unknown.at("content").as_array().size(), 1u);  // no device, no footer
}

// A cancelled run gets no answer, and the command still runs to its end.
TEST_F(McpE2e, CancelledRunIsNeverAnsweredAndStillRuns) {
  start_daemon();
  const stdfs::path marker = temp_.path() / "marker";
  // The command starts at 100 ms and sleeps for 2 s, so the cancellation at 600 ms meets it in the
  // middle. It ends at about 2100 ms, and the ping at 4000 ms comes well after that: an answer
  // wrongly sent for id 7 would be in the list by then. The wait of 4500 ms leaves time for the
  // ping's own answer.
  bj::array lines{
      bj::object{{"msg", bj::object{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                                    {"params", bj::object{{"protocolVersion", "2025-06-18"}, {"capabilities", bj::object{}},
                                                          {"clientInfo", bj::object{{"name", "t"}, {"version", "1"}}}}}}}},
      bj::object{{"msg", bj::object{{"jsonrpc", "2.0"}, {"id", 7}, {"method", "tools/call"},
                                    {"params", bj::object{{"name", "run"},
                                                          {"arguments", bj::object{{"device", "box"}, {"cmd", "sh"},
                                                                                   {"args", bj::array{"-c", "sleep 2; echo done > " + marker.string()}}}}}}}},
                 {"atMs", 100}},
      bj::object{{"msg", bj::object{{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"},
                                    {"params", bj::object{{"requestId", 7}, {"reason", "user"}}}}},
                 {"atMs", 600}},
      bj::object{{"msg", bj::object{{"jsonrpc", "2.0"}, {"id", 8}, {"method", "ping"}}}, {"atMs", 4000}},
  };
  bj::value out = client("raw", bj::object{{"lines", lines}, {"waitMs", 4500}});
  std::vector<std::int64_t> ids;
  for (const auto& a : out.at("answers").as_array()) ids.push_back(a.at("id").as_int64());
  // Ids are kept in order of arrival and compared as a whole, so an answer to 7, a second answer
  // to 1 or a ping left unanswered each fail. The last would mean that the cancellation had
  // stopped the server.
  EXPECT_EQ(ids, (std::vector<std::int64_t>{1, 8}));
  // The marker is written only after the sleep, so its content shows that the command outlived its
  // cancelled request.
  EXPECT_EQ(slurp(marker), "done\n");
}

// The 2.x client arrives at 2026-07-28, the version that `initialize` does not agree to in
// HandshakeAgreesOnTheAskedVersionOrFallsBack.
TEST_F(McpE2e, SecondClientHandshakesAtTheNewestVersion) {
  start_daemon();
  bj::value out = client("client2", bj::object{{"call", bj::object{{"name", "info"}, {"arguments", bj::object{{"device", "box"}}}}}});
  EXPECT_EQ(out.at("protocolVersion"), "2026-07-28");
  // The count of tools is written out here, unlike in ToolListIsTheCatalogue, so adding or
  // removing a tool means changing this number as well as the catalogue.
  EXPECT_EQ(out.at("tools"), 25);
  EXPECT_FALSE(out.at("call").at("isError").as_bool()) << bj::serialize(out);
}

// A hub run: the daemon names this program's MCP server in the run's entry;
// the agent (a stand-in for Claude Code) starts that entry and lists the
// tools.
constexpr std::string_view kHubAgent = R"(#!/usr/bin/python3
import json, subprocess, sys
sys.stdin.read()
args = sys.argv[1:]
if "--mcp-config" not in args:
    print(json.dumps({"type": "system", "subtype": "init", "session_id": "s", "model": "fake"}))
    print(json.dumps({"type": "result", "subtype": "success", "is_error": False, "result": "plain"}))
    sys.exit(0)
entry = json.load(open(args[args.index("--mcp-config") + 1]))["mcpServers"]["j8"]
p = subprocess.Popen([entry["command"]] + entry["args"], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
def ask(i, method, params):
    p.stdin.write((json.dumps({"jsonrpc": "2.0", "id": i, "method": method, "params": params}) + "\n").encode())
    p.stdin.flush()
    return json.loads(p.stdout.readline())
ask(1, "initialize", {"protocolVersion": "2025-06-18", "capabilities": {}, "clientInfo": {"name": "hub", "version": "1"}})
p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
tools = ask(2, "tools/list", {})["result"]["tools"]
p.stdin.close()
p.wait()
open(sys.argv[0] + ".tools", "w").write(" ".join(t["name"] for t in tools))
print(json.dumps({"type": "system", "subtype": "init", "session_id": "s", "model": "fake"}))
print(json.dumps({"type": "result", "subtype": "success", "is_error": False, "result": str(len(tools))}))
)";

TEST_F(McpE2e, HubRunsAgentListsTheToolsOfItsMcpEntryAndAgentToolsFollowARun) {
  // The fake agent writes the tool names next to itself, as its own path plus ".tools". Run
  // without --mcp-config it only answers "plain" and writes no file, so the file also proves that
  // the daemon passed the entry.
  j8::e2e::write_script(temp_.path() / "agent", "claude", kHubAgent);
  // Not start_daemon(): J8_CLAUDE_BIN has to be in the environment before the daemon starts, and
  // the policy here allows agents instead of commands and files.
  daemon_ = std::make_unique<j8::e2e::Daemon>(temp_.path(), std::to_string(port_));
  daemon_->env["PATH"] = (temp_.path() / "bin").string() + ":/usr/bin:/bin";
  daemon_->env["J8_CLAUDE_BIN"] = (temp_.path() / "agent/claude").string();
  daemon_->start();
  ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
  // Unlike in start_daemon() the body is wanted too, so curl prints the status code on a line of
  // its own after it and curl_answer() parts the two.
  auto curl = [&](const std::string& method, const std::string& path, const std::string& body) {
    return j8::e2e::curl_answer(j8::e2e::run({"curl", "-s", "-m", "30", "-X", method, "-w", "\n%{http_code}", "-H",
                                              "content-type: application/json", "--data-binary", body,
                                              "http://127.0.0.1:" + std::to_string(port_) + path})
                                    .out);
  };
  ASSERT_EQ(curl("PUT", "/v1/policy", R"({"default":{"agents":"allow"}})").status, 200);
  // The folder is the run's cwd, for this run and for the one started through the MCP tool further
  // down, so it has to exist first.
  stdfs::create_directories(temp_.path() / "work");
  auto a = curl("POST", "/v1/agents",
                bj::serialize(bj::object{{"tool", "claude"}, {"prompt", "go"}, {"cwd", (temp_.path() / "work").string()},
                                         {"placement", "hub"}, {"target_device", "mac"}}));
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string id(bj::parse(a.body).at("id").as_string());
  std::string status;
  // Asks up to 600 times with 50 ms in between, so for at least 30 s, and stops early at either
  // final state. Without "failed" in the condition a failed run would use up the whole time before
  // the check below reports it.
  for (int i = 0; i < 600 && status != "done" && status != "failed"; ++i) {
    std::this_thread::sleep_for(50ms);
    auto r = j8::e2e::curl_answer(
        j8::e2e::run({"curl", "-s", "-m", "30", "-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(port_) + "/v1/agents/" + id}).out);
    status = std::string(bj::parse(r.body).at("status").as_string());
  }
  EXPECT_EQ(status, "done");
  std::string names;
  const bj::value catalogue = fixture();
  // Joined with single spaces like the line the agent writes, with none before the first name. The
  // comparison below therefore covers the names, their number and their order.
  for (const auto& t : catalogue.at("tools").as_array()) names += (names.empty() ? "" : " ") + std::string(t.at("name").as_string());
  EXPECT_EQ(slurp(temp_.path() / "agent/claude.tools"), names);

  // The agent tools on the same daemon, reached as the tailnet device "box".
  bj::array start{bj::object{{"label", "start"}, {"name", "agent_start"},
                             {"arguments", bj::object{{"device", "box"}, {"tool", "claude"}, {"prompt", "go"},
                                                      {"cwd", (temp_.path() / "work").string()}}}}};
  bj::value started = client("calls", bj::object{{"calls", start}});
  ASSERT_FALSE(started.at("start").at("isError").as_bool()) << bj::serialize(started);
  const std::string run_id(bj::parse(text_of(started.at("start").at("content").at(0))).at("id").as_string());
  // Gives the run a moment before it is asked about. The fake agent ends by itself soon after its
  // start, so `agent_stop` has to succeed even on a run that may already be over.
  std::this_thread::sleep_for(1s);
  bj::array follow{
      bj::object{{"label", "status"}, {"name", "agent_status"}, {"arguments", bj::object{{"device", "box"}, {"id", run_id}}}},
      bj::object{{"label", "list"}, {"name", "agents_list"}, {"arguments", bj::object{{"device", "box"}}}},
      bj::object{{"label", "accounts"}, {"name", "accounts_list"}, {"arguments", bj::object{{"device", "box"}}}},
      bj::object{{"label", "stop"}, {"name", "agent_stop"}, {"arguments", bj::object{{"device", "box"}, {"id", run_id}}}},
      bj::object{{"label", "missing"}, {"name", "agent_status"}, {"arguments", bj::object{{"device", "box"}, {"id", "a b/c"}}}},
  };
  bj::value f = client("calls", bj::object{{"calls", follow}});
  for (const char* label : {"status", "list", "accounts", "stop"})
    EXPECT_FALSE(f.at(label).at("isError").as_bool()) << label << ": " << bj::serialize(f.at(label));
  // The list holds the earlier hub run as well, so the new id is searched for in the text instead
  // of counting rows.
  EXPECT_NE(text_of(f.at("list").at("content").at(0)).find(run_id), std::string::npos);
  // The id is one path segment, form-encoded: the daemon looks up "a b/c".
  EXPECT_TRUE(f.at("missing").at("isError").as_bool());
  EXPECT_NE(text_of(f.at("missing").at("content").at(0)).find("(HTTP 404)"), std::string::npos)
      << bj::serialize(f.at("missing"));
}

// Screen and clipboard tools on an X display of the test's own.
TEST_F(McpE2e, ScreenAndClipboardToolsOnADesktop) {
  j8::e2e::XDisplay x;
  // Without the display the remaining checks could only fail in confusing ways, so the test ends
  // here with the real cause.
  ASSERT_TRUE(x.ready()) << "Xvfb did not start";
  daemon_ = std::make_unique<j8::e2e::Daemon>(temp_.path(), std::to_string(port_));
  daemon_->env["PATH"] = (temp_.path() / "bin").string() + ":/usr/bin:/bin";
  // The daemon is the one that reads the screen and the clipboard, so DISPLAY goes into its
  // environment and not into that of `j8 mcp`. It has to be set before start().
  daemon_->env["DISPLAY"] = x.name();
  daemon_->start();
  ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
  // Screen and clipboard need rights of their own: `observe` and `control` take the place of the
  // `run` and `files` rights that start_daemon() grants.
  auto out = j8::e2e::run({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                           "content-type: application/json", "--data-binary",
                           R"({"default":{"observe":"allow","control":"allow"}})",
                           "http://127.0.0.1:" + std::to_string(port_) + "/v1/policy"});
  ASSERT_EQ(out.out, "200");
  // `set` comes before `get`, which has to read back the very text that was stored.
  bj::array calls{
      bj::object{{"label", "shot"}, {"name", "screenshot"}, {"arguments", bj::object{{"device", "box"}, {"format", "png"}, {"scale", 0.5}}}},
      bj::object{{"label", "set"}, {"name", "clipboard_set"}, {"arguments", bj::object{{"device", "box"}, {"text", "hello from mcp"}}}},
      bj::object{{"label", "get"}, {"name", "clipboard_get"}, {"arguments", bj::object{{"device", "box"}}}},
      bj::object{{"label", "displays"}, {"name", "displays"}, {"arguments", bj::object{{"device", "box"}}}},
  };
  bj::value r = client("calls", bj::object{{"calls", calls}});
  const auto& shot = r.at("shot").at("content").as_array();
  // At least three items: the image, its size in words, and the footer. ASSERT, since the lines
  // below index the first two.
  ASSERT_GE(shot.size(), 3u) << bj::serialize(r.at("shot"));
  EXPECT_EQ(shot[0].at("type"), "image");
  EXPECT_EQ(shot[0].at("mimeType"), "image/png");
  EXPECT_EQ(std::string(shot[0].at("data").as_string()).rfind("iVBORw0KGgo", 0), 0u);  // a PNG, Base64
  // At scale 0.5 this corresponds to a screen of 1280x720, so another display size or scale needs
  // another text here.
  EXPECT_EQ(text_of(shot[1]), "640x360 pixels");
  EXPECT_FALSE(r.at("set").at("isError").as_bool()) << bj::serialize(r.at("set"));
  auto got = bj::parse(text_of(r.at("get").at("content").at(0)));
  EXPECT_EQ(got.at("kind"), "text") << bj::serialize(got);
  EXPECT_EQ(got.at("text"), "hello from mcp");
  EXPECT_FALSE(r.at("displays").at("isError").as_bool()) << bj::serialize(r.at("displays"));
}

// Two devices, each a network namespace with its daemon: "pc" (100.64.0.1)
// and "laptop" (100.64.0.2), where `j8 mcp` runs. `transfer` copies from pc
// to this machine with progress; `files_copy` carries a file from one
// daemon to the other through this machine.
TEST_F(McpE2e, TransferAndCopyBetweenTwoDaemons) {
  // An empty string means that namespaces can be used. Otherwise the test fails with the reason
  // and is not skipped, so a machine that cannot run it does not look like a pass.
  if (auto why = j8::e2e::namespace_unavailable(); !why.empty()) GTEST_FAIL() << why;
  // Names of network namespaces are shared by the whole machine; the process id keeps two test
  // runs at the same time from colliding.
  const auto pid = std::to_string(::getpid());
  j8::e2e::Namespace pc("j8-mcp-pc-" + pid), laptop("j8-mcp-lap-" + pid);
  ASSERT_EQ(pc.error(), "");
  ASSERT_EQ(laptop.error(), "");
  ASSERT_EQ(j8::e2e::join_home_network(pc, laptop, "100.64.0.1/24", "100.64.0.2/24"), "");
  const stdfs::path root = temp_.path();
  // Each device's `tailscale`: itself, the other one, one owner.
  auto tailscale = [](const std::string& self, const std::string& self_ip, const std::string& peer,
                      const std::string& peer_ip) {
    // The JSON sits inside single quotes for the shell, so no name may contain one. The doubled
    // backslash leaves a \n for the shell's printf to turn into a newline.
    auto whois = [](const std::string& n) {
      return "printf '{\"Node\":{\"Name\":\"" + n + ".tail.ts.net.\",\"ComputedName\":\"" + n +
             "\",\"StableID\":\"n" + n + "\"},\"UserProfile\":{\"ID\":7,\"LoginName\":\"me@example.com\"}}\\n'";
    };
    // `whois` looks at its third argument. The star after the peer's address also accepts the
    // address with a port behind it; any other address is answered as the device itself.
    return "case \"$1\" in\nip) echo " + self_ip + " ;;\nwhois) case \"$3\" in\n  " + peer_ip + "*) " + whois(peer) +
           " ;;\n  *) " + whois(self) + " ;;\n  esac ;;\nstatus) cat <<'J'\n" +
           R"({"BackendState":"Running","Self":{"HostName":")" + self + R"(","DNSName":")" + self +
           R"(.tail.ts.net.","TailscaleIPs":[")" + self_ip + R"("],"Online":true,"UserID":7},"Peer":{"p":{"HostName":")" +
           peer + R"(","DNSName":")" + peer + R"(.tail.ts.net.","TailscaleIPs":[")" + peer_ip +
           R"("],"Online":true,"UserID":7,"CurAddr":"10.0.0.3:41641"}},"User":{"7":{"ID":7,"LoginName":"me@example.com"}}})" +
           "\nJ\n;;\n*) exit 0 ;;\nesac\n";
  };
  // Mirror images: each device has itself as Self and the other as its one peer, so the names "pc"
  // and "laptop" resolve on both sides.
  j8::e2e::write_script(root / "pc/bin", "tailscale", tailscale("pc", "100.64.0.1", "laptop", "100.64.0.2"));
  j8::e2e::write_script(root / "laptop/bin", "tailscale", tailscale("laptop", "100.64.0.2", "pc", "100.64.0.1"));
  j8::e2e::write_script(root / "pc/bin", "pkcheck", "exit 0");
  j8::e2e::write_script(root / "laptop/bin", "pkcheck", "exit 0");
  // Holds the daemons until the end of the test. Declared after the namespaces, it is destroyed
  // before them, so no daemon outlives the network it runs in.
  std::vector<std::unique_ptr<j8::e2e::Daemon>> daemons;
  // Both daemons use the same port, which works because each listens inside its own namespace.
  for (auto [ns, name, ip] : {std::tuple{&pc, "pc", "100.64.0.1"}, std::tuple{&laptop, "laptop", "100.64.0.2"}}) {
    stdfs::create_directories(root / name / "home");
    auto d = std::make_unique<j8::e2e::Daemon>(root / name, std::string(j8::e2e::kTailnetPort));
    // Wraps the daemon's command line so that it starts inside the namespace. Like the
    // environment, this has to happen before start().
    d->argv = ns->in_ns(d->argv);
    d->env["PATH"] = (root / name / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    d->env["HOME"] = (root / name / "home").string();
    d->start();
    ASSERT_TRUE(d->wait_for("listening on http://")) << d->log();
    // curl runs inside the namespace too, as the daemon's address exists only on that network. The
    // source needs `run` as well, because in the third part of the test it starts its own `j8 cp`.
    auto set = ns->exec({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-X", "PUT", "-H",
                         "content-type: application/json", "--data-binary",
                         R"({"default":{"files":"allow","files_write":"allow","run":"allow"}})",
                         "http://" + std::string(ip) + ":" + std::string(j8::e2e::kTailnetPort) + "/v1/policy"});
    ASSERT_EQ(set.out, "200") << name;
    daemons.push_back(std::move(d));
  }
  // Only the network is separate. Both "devices" share the test's file system, so slurp() can
  // compare source and destination directly.
  const stdfs::path src = root / "pc/home/build.bin";
  write_random(src, 40'000'000, 9);
  // Built by hand instead of with child_env(): here `j8 mcp` is the laptop, with the laptop's
  // `tailscale`, home and port, and two streams in place of one.
  bj::object env{{"PATH", (root / "laptop/bin").string() + ":/usr/bin:/bin"},
                 {"HOME", (root / "laptop/home").string()},
                 {"XDG_CONFIG_HOME", (root / "laptop").string()},
                 {"J8_DAEMON_PORT", std::string(j8::e2e::kTailnetPort)},
                 {"J8_STREAMS", "2"},
                 {"J8_CHUNK_MB", "1"},
                 {"J8_CLIENT_APPROVAL_WAIT_S", "20"},
                 {"ASAN_OPTIONS", "detect_leaks=0"}};
  bj::array calls{
      bj::object{{"label", "transfer"}, {"name", "transfer"}, {"progress", true},
                 {"arguments", bj::object{{"src_device", "pc"}, {"src_path", src.string()}, {"dst_device", "laptop"},
                                          {"dst_path", (root / "laptop/home/got.bin").string()}, {"mode", "direct"}}}},
      bj::object{{"label", "copy"}, {"name", "files_copy"},
                 {"arguments", bj::object{{"src", "pc:" + src.string()}, {"dst", "laptop:" + (root / "laptop/home/copied.bin").string()}}}},
  };
  // client() cannot be used, as node has to run inside the laptop's namespace. The positions
  // matter: element 2 is the child environment and the last one the calls, and both are replaced
  // for the second round below.
  std::vector<std::string> argv{"env", "MCP_PEERS=" + peers().string(), "MCP_CHILD_ENV=" + bj::serialize(env),
                                "J8_PROGRAM=" + std::string(J8_PROGRAM), "node", client_script().string(), "calls",
                                bj::serialize(bj::object{{"calls", calls}})};
  auto r = laptop.exec(argv);
  ASSERT_EQ(r.status.code, 0) << r.out << r.err.substr(0, 3000);
  bj::value out = bj::parse(r.out.substr(0, r.out.find('\n')));
  const auto& t = out.at("transfer").as_object();
  ASSERT_FALSE(t.at("isError").as_bool()) << bj::serialize(t);
  auto report = bj::parse(text_of(t.at("content").at(0)));
  EXPECT_EQ(report.at("mode"), "local");  // one end is this machine, whatever the mode asked
  // The reported size is the exact size of the source. `verified` is the tool's own word; the
  // comparison of the files below checks it independently.
  EXPECT_EQ(report.at("bytes"), 40'000'000);
  EXPECT_EQ(report.at("verified"), true);
  EXPECT_EQ(report.at("from"), bj::value("pc:" + src.string()));
  EXPECT_EQ(slurp(root / "laptop/home/got.bin"), slurp(src));
  EXPECT_FALSE(t.at("progress").as_array().empty());
  const auto& content = t.at("content").as_array();
  // The two ends resolve at once, and their lines come in the order they
  // finished.
  const std::string transfer_footers = "\n" + text_of(content.back());
  EXPECT_NE(transfer_footers.find("\n[j8] device=pc route="), std::string::npos) << transfer_footers;
  EXPECT_NE(transfer_footers.find("\n[j8] device=laptop route=local "), std::string::npos) << transfer_footers;
  const auto& c = out.at("copy").as_object();
  ASSERT_FALSE(c.at("isError").as_bool()) << bj::serialize(c);
  EXPECT_EQ(slurp(root / "laptop/home/copied.bin"), slurp(src));
  // Both devices resolved: two footer lines, source first.
  const std::string footers = text_of(c.at("content").as_array().back());
  EXPECT_LT(footers.find("device=pc "), footers.find("device=laptop ")) << footers;

  // From a third machine ("hub", whose `j8 mcp` is neither end), the source
  // pushes straight to the destination with its own `j8 cp`.
  j8::e2e::write_script(root / "hub/bin", "tailscale", R"sh(case "$1" in
ip) echo 100.64.0.9 ;;
status) cat <<'J'
{"BackendState":"Running",
 "Self":{"HostName":"hub","DNSName":"hub.tail.ts.net.","TailscaleIPs":["100.64.0.9"],"Online":true,"UserID":7},
 "Peer":{"p":{"HostName":"pc","DNSName":"pc.tail.ts.net.","TailscaleIPs":["100.64.0.1"],"Online":true,"UserID":7,"CurAddr":"10.0.0.1:41641"},
         "l":{"HostName":"laptop","DNSName":"laptop.tail.ts.net.","TailscaleIPs":["100.64.0.2"],"Online":true,"UserID":7,"CurAddr":"10.0.0.2:41641"}},
 "User":{"7":{"ID":7,"LoginName":"me@example.com"}}}
J
;;
*) exit 0 ;;
esac
)sh");
  env["PATH"] = (root / "hub/bin").string() + ":/usr/bin:/bin";
  env["XDG_CONFIG_HOME"] = (root / "hub").string();
  // The first call names no mode and has to come out as "direct" by itself. The second asks for
  // "direct" with a j8_path where no program exists, so it has to end in an error and leave no
  // file.
  bj::array pushes{
      bj::object{{"label", "direct"}, {"name", "transfer"},
                 {"arguments", bj::object{{"src_device", "pc"}, {"src_path", src.string()}, {"dst_device", "laptop"},
                                          {"dst_path", (root / "laptop/home/pushed.bin").string()}, {"j8_path", std::string(J8_PROGRAM)}}}},
      bj::object{{"label", "no j8"}, {"name", "transfer"},
                 {"arguments", bj::object{{"src_device", "pc"}, {"src_path", src.string()}, {"dst_device", "laptop"},
                                          {"dst_path", (root / "laptop/home/none.bin").string()}, {"mode", "direct"}, {"j8_path", "/nonexistent/j8"}}}},
  };
  // Only the environment and the calls change; the peers, the program and the script stay as in
  // the first round.
  argv[2] = "MCP_CHILD_ENV=" + bj::serialize(env);
  argv.back() = bj::serialize(bj::object{{"calls", pushes}});
  r = laptop.exec(argv);
  ASSERT_EQ(r.status.code, 0) << r.out << r.err.substr(0, 3000);
  out = bj::parse(r.out.substr(0, r.out.find('\n')));
  const auto& d = out.at("direct").as_object();
  ASSERT_FALSE(d.at("isError").as_bool()) << bj::serialize(d);
  auto pushed = bj::parse(text_of(d.at("content").at(0)));
  EXPECT_EQ(pushed.at("mode"), "direct") << bj::serialize(pushed);
  EXPECT_EQ(pushed.at("bytes"), 40'000'000);
  // In the hub's status both peers have a CurAddr in the private 10.0.0.x range, and both legs are
  // reported as "lan".
  EXPECT_EQ(bj::serialize(pushed.at("route")), R"({"source":"lan","destination":"lan"})");
  EXPECT_EQ(slurp(root / "laptop/home/pushed.bin"), slurp(src));
  const auto& n = out.at("no j8").as_object();
  EXPECT_TRUE(n.at("isError").as_bool());
  EXPECT_FALSE(stdfs::exists(root / "laptop/home/none.bin"));
}

// A hostile device names its recording "../x"; a planted link stands where
// the captures folder would be: nothing is written outside.
TEST_F(McpE2e, LatestCaptureWritesOnlyIntoItsOwnFolder) {
  const stdfs::path server = temp_.path() / "fake_device.py";
  // The temporary stream is closed at the end of the statement, so the script is complete on disk
  // before python starts. The server reads the id file anew on each GET, which lets the cases
  // below change the answer without a restart. Ids starting with "img-" give a PNG, all others a
  // video.
  std::ofstream(server) << R"(import http.server, sys, os
mode = {"id": sys.argv[2]}
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        cid = open(sys.argv[2]).read().strip()
        image = cid.startswith("img-")
        body = b"\x89PNG\r\n\x1a\n" if image else b"\x00\x00\x00\x18ftypmp42" + b"v" * 100000
        self.send_response(200)
        self.send_header("content-type", "image/png" if image else "video/mp4")
        self.send_header("x-j8-capture-id", cid)
        self.send_header("x-j8-capture-kind", "screenshot" if image else "recording")
        self.send_header("x-j8-created", "2026-01-01T00:00:00Z")
        self.send_header("content-length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def do_POST(self):
        self.send_response(404); self.send_header("content-length", "0"); self.end_headers()
    def log_message(self, *a): pass
s = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H)
s.serve_forever()
)";
  const stdfs::path id_file = temp_.path() / "id";
  std::ofstream(id_file) << "../x";
  j8::process::SpawnOptions o;
  // The fake device takes the daemon's place on port_, so `j8 mcp` reaches it as "box".
  // start_daemon() must not be called in this test, as both would want the same port.
  o.argv = {"/usr/bin/python3", server.string(), std::to_string(port_), id_file.string()};
  o.out = j8::process::Stdio::Null;
  o.err = j8::process::Stdio::Null;
  auto fake = j8::process::spawn(o);
  // Up to 100 tries 50 ms apart, so about 5 s at the least. curl ends with 0 on any HTTP answer
  // and with an error while nothing listens yet.
  for (int i = 0; i < 100; ++i) {
    if (j8::e2e::run({"curl", "-s", "-o", "/dev/null", "http://127.0.0.1:" + std::to_string(port_) + "/"}).status.code == 0) break;
    std::this_thread::sleep_for(50ms);
  }
  const stdfs::path run = temp_.path() / "run";
  const bj::array call{bj::object{{"label", "c"}, {"name", "latest_capture"}, {"arguments", bj::object{{"device", "box"}}}}};

  // `starts` is the beginning of the expected text and not the whole, because the rest of some
  // answers depends on the path or the file.
  struct Case {
    const char* id;
    bool plant_link;
    const char* starts;
  };
  // The recording with the valid id appears twice, first with the link planted and then without,
  // so the link alone accounts for the refusal. The successful save has to stay last: the checks
  // after the loop look at the folder it leaves behind.
  const Case cases[] = {
      {"../x", false, "could not save the recording locally: the device named its capture \"../x\""},
      {"20260101T000000123-ab", true, "could not save the recording locally: "},
      // A screenshot comes back as an image, whatever its id: no file.
      {"img-../y", false, "{\"id\":\"img-../y\",\"kind\":\"screenshot\",\"created_at\":\"2026-01-01T00:00:00Z\"}"},
      {"20260101T000000123-ab", false, "{\"id\":\"20260101T000000123-ab\",\"kind\":\"recording\""},
  };
  for (const auto& c : cases) {
    std::ofstream(id_file) << c.id;
    // remove_all() does not follow symbolic links, so after the second case it removes the planted
    // link itself and not the folder behind it.
    stdfs::remove_all(run / "j8-captures");
    stdfs::remove_all(temp_.path() / "elsewhere");
    stdfs::create_directories(temp_.path() / "elsewhere");
    if (c.plant_link) stdfs::create_directory_symlink(temp_.path() / "elsewhere", run / "j8-captures");
    bj::value out = client("calls", bj::object{{"calls", call}});
    const auto& content = out.at("c").at("content").as_array();
    // A screenshot answers with the image, the text and the footer, so its text is at index 1. A
    // recording or an error has its text first.
    std::string text = text_of(content.at(content.size() >= 3 && content[0].at("type") == "image" ? 1 : 0));
    if (std::string_view(c.id).starts_with("img-")) {
      // The server's PNG is just the 8 bytes of the signature, so the Base64 text can be compared
      // whole.
      EXPECT_EQ(bj::serialize(content.at(0)), R"({"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png"})");
    }
    EXPECT_EQ(text.rfind(c.starts, 0), 0u) << c.id << ": " << text;
    // `elsewhere` is the target of the planted link, so anything saved through it would show up
    // here.
    EXPECT_TRUE(stdfs::is_empty(temp_.path() / "elsewhere")) << c.id;
    // From the captures folder, "../x" leads to run/x.mp4. The next line looks one level higher as
    // well.
    EXPECT_FALSE(stdfs::exists(run / "x.mp4")) << c.id;
    EXPECT_FALSE(stdfs::exists(temp_.path() / "x.mp4")) << c.id;
  }
  EXPECT_FALSE(stdfs::exists(run / "y"));
  // Exactly one entry also means that no partial or temporary file was left beside the saved
  // recording.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(run / "j8-captures"), stdfs::directory_iterator()), 1);
  const stdfs::path saved = run / "j8-captures" / "20260101T000000123-ab.mp4";
  // The server's video is a 12-byte header (4 bytes of length and the 8 characters "ftypmp42") and
  // 100000 bytes of filler: 100012 in all.
  EXPECT_EQ(stdfs::file_size(saved), 100012u);
  // The mask keeps the nine permission bits and drops set-id and sticky bits. What remains has to
  // be 0700, so others on the machine cannot read the captures.
  EXPECT_EQ(stdfs::status(run / "j8-captures").permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // The server loops for ever, so it has to be killed before wait(), which would otherwise not
  // return.
  fake.kill_group(SIGKILL);
  fake.wait();
}

// `install-claude` with the pinned Claude Code: the exact dry-run text, the
// refusal of a relative path, and a registration `claude mcp list` shows.
TEST_F(McpE2e, InstallClaudeRegistersWithClaudeCode) {
  // Used as HOME by both `j8` and `claude`, so the user-scope registration is written here and not
  // into the settings of whoever runs the tests.
  const stdfs::path home = temp_.path() / "claude-home";
  stdfs::create_directories(home);
  // PATH is a parameter because it decides whether `claude` is found: the first three calls leave
  // it out, the last one adds the pinned copy.
  auto j8 = [&](std::vector<std::string> args, const std::string& path) {
    std::vector<std::string> argv{"env", "HOME=" + home.string(), "PATH=" + path, J8_PROGRAM, "mcp", "install-claude"};
    argv.insert(argv.end(), args.begin(), args.end());
    return j8::e2e::run(argv, 120s);
  };
  // The quote in the name and the space in the path check the shell quoting. Within single quotes
  // it's becomes 'it'\''s': close the string, add an escaped quote, open it again. The dry run
  // succeeds although this PATH holds no pinned `claude`.
  auto dry = j8({"--dry-run", "--name", "it's", "--j8-path", "/opt/j 8/j8"}, "/usr/bin:/bin");
  EXPECT_EQ(dry.status.code, 0);
  EXPECT_EQ(dry.out,
            "claude mcp add --scope user 'it'\\''s' -- '/opt/j 8/j8' mcp\n(dry run: nothing was changed. Run the line "
            "above, or `j8 mcp install-claude` without --dry-run, to register J8 with Claude Code.)\n");
  auto relative = j8({"--j8-path", "j8"}, "/usr/bin:/bin");
  EXPECT_EQ(relative.status.code, 1);
  // The reason goes to standard error only, so nothing on standard output could be mistaken for a
  // command to run.
  EXPECT_EQ(relative.out, "");
  EXPECT_NE(relative.err.find("j8 is not an absolute path; give the full path of j8 with --j8-path"), std::string::npos);
  // Relies on there being no `claude` in /usr/bin or /bin of the test machine; with one installed
  // there, the command would be found and this text would not appear.
  auto missing = j8({"--j8-path", J8_PROGRAM}, "/usr/bin:/bin");
  EXPECT_NE(missing.err.find("the `claude` command was not found on PATH. Install Claude Code, or run this yourself:\n"
                             "claude mcp add --scope user j8 -- "),
            std::string::npos)
      << missing.err;

  const std::string path = (peers() / "bin").string() + ":/usr/bin:/bin";
  auto added = j8({"--j8-path", J8_PROGRAM}, path);
  EXPECT_EQ(added.status.code, 0) << added.out << added.err;
  EXPECT_NE(added.out.find("Done. Restart Claude Code"), std::string::npos) << added.out;
  // Asks Claude Code itself, with the same HOME and PATH as the registration. This shows that the
  // entry was stored where `claude` looks for it, which the "Done" message alone does not.
  auto list = j8::e2e::run({"env", "HOME=" + home.string(), "PATH=" + path, "claude", "mcp", "list"}, 120s);
  EXPECT_NE(list.out.find("j8: " + std::string(J8_PROGRAM) + " mcp"), std::string::npos) << list.out << list.err;
}

}  // namespace

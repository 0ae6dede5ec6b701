// The app-server client and the listings through it: against a scripted
// server (Python) for the answers a real agent rarely gives, and against the
// real Codex app server, offline, listing rollouts written here.
#include "remote/shared/j8-agentkit/src/readers/jsonrpc.hpp"

#include <signal.h>

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include <boost/json.hpp>

#include "remote/shared/j8-agentkit/src/readers/listings.hpp"
#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

namespace bj = boost::json;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::process_alive;
using testing::write_file;
using ErrorKind = AppServerError::Kind;

// The scripted server. Its first argument picks the behaviour, the second is the file it logs
// received lines to, and some modes take more.
const std::filesystem::path kScript =
    std::filesystem::path(J8_SOURCE_DIR) / "remote/shared/j8-agentkit/tests/data/fake_app_server.py";

// A second Codex, kept in its own folder of the peer prefix beside the one in prefix/bin.
std::filesystem::path codex_0177() {
  const char* dir = std::getenv("J8_AGENT_PEERS");
  auto prefix = dir ? std::filesystem::path(dir) : std::filesystem::path(J8_SOURCE_DIR) / "build/agent-peers";
  return prefix / "codex-0.177.3/bin/codex";
}

// Builds the command for one mode, with log.jsonl in the test's folder as the log. Tests that go
// through several modes make a fresh TempDir for each, so that the logs don't mix.
AppServerCommand fake(const TempDir& t, std::string mode, std::vector<std::string> more = {}) {
  AppServerCommand c;
  c.program = "/usr/bin/python3";
  c.args = {kScript.string(), std::move(mode), (t / "log.jsonl").string()};
  c.args.insert(c.args.end(), more.begin(), more.end());
  return c;
}

// Reads back what the client wrote, one JSON value per line in order of arrival. Tests call it
// after an answer has come or the child has ended, when the lines they check have been logged.
std::vector<bj::value> sent(const TempDir& t) {
  std::vector<bj::value> out;
  std::ifstream in(t / "log.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(bj::parse(line));
  return out;
}

// Runs f and returns the kind of the AppServerError it throws, with its text if asked for. Other
// exceptions pass through.
ErrorKind failure(const std::function<void()>& f, std::string* text = nullptr) {
  try {
    f();
  } catch (const AppServerError& e) {
    if (text) *text = e.what();
    return e.kind();
  }
  // Recorded as a failure without throwing, so the calling test goes on. No test here expects io,
  // so the caller's comparison fails as well.
  ADD_FAILURE() << "no failure";
  return ErrorKind::io;
}

TEST(AppServerFrames, Classification) {
  using F = AppServerFrame::Kind;
  // An id with a method is a request, a method alone a notification, an id alone an answer, even
  // without a result. Valid JSON that fits none of these is other, and nullopt stands for a line
  // that can't be decoded. Blanks around the object and a trailing carriage return are accepted.
  // The NUL case gives its length, 9, because a view made from the bare literal would end at the
  // NUL.
  struct Case {
    std::string_view line;
    std::optional<F> kind;
  } cases[] = {
      {R"({"id":1,"method":"m"})", F::request},
      {R"({"method":"m","params":{}})", F::notification},
      {R"({"id":1,"result":null})", F::answer},
      {R"(  {"id":"x","error":{}}  )", F::answer},
      {"{\"id\":1}\r", F::answer},
      {"[1,2]", F::other},
      {"{}", F::other},
      {"not json", std::nullopt},
      {"{\"id\":1", std::nullopt},
      {"", std::nullopt},
      {std::string_view("{\"a\":\"\0\"}", 9), std::nullopt},
  };
  for (const auto& c : cases) {
    auto f = decode_app_server_line(c.line);
    // Compared before the kinds, so that c.kind holds a value whenever f does.
    ASSERT_EQ(f.has_value(), c.kind.has_value()) << c.line;
    if (f) {
      EXPECT_EQ(f->kind, *c.kind) << c.line;
    }
  }
}

TEST(AppServerFrames, AnswerOutcomes) {
  // A missing result reads as null, but an error member makes the answer a failure even when it is
  // null or stands beside a result. A code that isn't a whole number in signed 64-bit range
  // becomes 0, as with 1.5 and 18446744073709551615, and a message that isn't text becomes empty.
  struct Case {
    std::string_view answer;
    std::optional<std::string_view> result;  // else an rpc failure with this text
    std::string_view failure;
  } cases[] = {
      {R"({"id":0,"result":{"a":1}})", R"({"a":1})", ""},
      {R"({"id":0})", "null", ""},
      {R"({"id":0,"result":1,"error":null})", std::nullopt, "error 0: "},
      {R"({"id":0,"error":{"code":-32000,"message":"nope"}})", std::nullopt, "error -32000: nope"},
      {R"({"id":0,"error":{"code":1.5}})", std::nullopt, "error 0: "},
      {R"({"id":0,"error":{"code":18446744073709551615,"message":7}})", std::nullopt, "error 0: "},
  };
  for (const auto& c : cases) {
    bj::value v = bj::parse(c.answer);
    if (c.result) {
      EXPECT_EQ(bj::serialize(app_server_answer_result(v)), *c.result) << c.answer;
    } else {
      std::string text;
      EXPECT_EQ(failure([&] { app_server_answer_result(v); }, &text), ErrorKind::rpc) << c.answer;
      EXPECT_EQ(text, c.failure);
    }
  }
}

TEST(AppServerClient, RequestsAndNotificationsOnTheWire) {
  TempDir t;
  auto c = AppServerClient::start(fake(t, "echo"));
  // Ids start at 0, and the answer to id 0 is ours.
  EXPECT_EQ(bj::serialize(c->request("first", bj::object{{"x", 1}}, 30s)),
            R"({"method":"first","params":{"x":1}})");
  // A notification uses up no id, so the request after it is sent with id 1. Null params go out as
  // "params":null instead of being left out.
  c->notify("ping", nullptr);
  EXPECT_EQ(bj::serialize(c->request("second", nullptr, 30s)), R"({"method":"second","params":null})");
  // Ends the child but keeps the client object, which lets the calls at the end show how a
  // finished client fails.
  c->kill_child_tree();
  auto lines = sent(t);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(bj::serialize(lines[0]), R"({"jsonrpc":"2.0","id":0,"method":"first","params":{"x":1}})");
  EXPECT_EQ(bj::serialize(lines[1]), R"({"jsonrpc":"2.0","method":"ping","params":null})");
  EXPECT_EQ(bj::serialize(lines[2]), R"({"jsonrpc":"2.0","id":1,"method":"second","params":null})");
  // After the end every call fails as exited.
  EXPECT_EQ(failure([&] { c->request("third", nullptr, 30s); }), ErrorKind::exited);
  EXPECT_EQ(failure([&] { c->notify("n", nullptr); }), ErrorKind::exited);
}

TEST(AppServerClient, FailuresAndOddAnswers) {
  // The limit is spent in full just by the case that must time out. The others have a generous one
  // that they should not come near, so a slow machine doesn't turn their failure into a timeout.
  struct Case {
    std::string mode;
    ErrorKind kind;
    std::string text;
    std::chrono::milliseconds limit;
  } cases[] = {
      // A text id "0" is not our integer id 0.
      {"text-id", ErrorKind::timeout, "m timed out", 1500ms},
      {"both", ErrorKind::rpc, "error -32000: " + std::string(200, 'x'), 30s},
      {"odd-error", ErrorKind::rpc, "error 0: ", 30s},
      // Exited as soon as the output closes: well inside the limit.
      {"exit", ErrorKind::exited, "the agent exited", 300s},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto client = AppServerClient::start(fake(t, c.mode));
    std::string text;
    EXPECT_EQ(failure([&] { client->request("m", nullptr, c.limit); }, &text), c.kind) << c.mode;
    EXPECT_EQ(text, c.text) << c.mode;
  }
}

TEST(AppServerClient, StartFailureCarriesTheSystemText) {
  AppServerCommand c;
  c.program = "/nonexistent/agent";
  std::string text;
  // The error comes out of start itself, before a request is made, so no client exists afterwards.
  EXPECT_EQ(failure([&] { AppServerClient::start(c); }, &text), ErrorKind::start);
  EXPECT_TRUE(text.starts_with("could not start: ")) << text;
  EXPECT_NE(text.find("No such file"), std::string::npos) << text;
}

// The server sends a request of its own before it answers. The client must refuse it and keep
// waiting for the answer to "m", or both sides would wait on each other.
TEST(AppServerClient, AgentRequestsAreRefusedAndTheWaitGoesOn) {
  TempDir t;
  auto c = AppServerClient::start(fake(t, "ask-first"));
  EXPECT_EQ(bj::serialize(c->request("m", nullptr, 30s)), R"("after")");
  auto lines = sent(t);
  ASSERT_EQ(lines.size(), 2u);
  // The refusal repeats the server's id as it came, here a text, and carries -32601, the JSON-RPC
  // code for an unknown method.
  EXPECT_EQ(bj::serialize(lines[1]),
            R"({"jsonrpc":"2.0","id":"perm-7","error":{"code":-32601,"message":"J8 import client: not supported"}})");
}

TEST(AppServerClient, NotificationsAreKeptUpToTheirBound) {
  TempDir t;
  auto c = AppServerClient::start(fake(t, "chatty"));
  EXPECT_EQ(bj::serialize(c->request("m", nullptr, 60s)), R"("done")");
  // Notifications that arrive during the wait are collected on the side. Front n 0 and back n 999
  // show that the list keeps the earliest ones and doesn't push them out for later ones.
  ASSERT_EQ(c->notifications().size(), kAppServerNotificationsKept);
  EXPECT_EQ(bj::serialize(c->notifications().front()), R"({"method":"progress","params":{"n":0}})");
  EXPECT_EQ(bj::serialize(c->notifications().back()), R"({"method":"progress","params":{"n":999}})");
}

// Both modes send unusable lines before the real answer. Skipping them must leave the reader at
// the start of the next line, or the answer would be lost too.
TEST(AppServerClient, BadLinesAndOversizedLinesAreSkipped) {
  for (std::string mode : {"garbage", "huge"}) {
    TempDir t;
    auto c = AppServerClient::start(fake(t, mode));
    auto r = c->request("m", nullptr, 120s);
    EXPECT_EQ(r, mode == "huge" ? bj::value("after huge") : bj::value("ok")) << mode;
  }
}

TEST(AppServerClient, LateAnswersAreDroppedByTheNextRequest) {
  TempDir t;
  auto c = AppServerClient::start(fake(t, "slow"));
  // A timeout gives up the wait but not the client, so the same connection serves the next
  // request. The ids tell the two answers apart: the late one carries 0 and the client now waits
  // for 1.
  EXPECT_EQ(failure([&] { c->request("first", nullptr, 500ms); }), ErrorKind::timeout);
  // The late answer to "first" arrives first and is not taken for "second".
  EXPECT_EQ(c->request("second", nullptr, 30s), bj::value("second"));
}

TEST(AppServerClient, AnAgentTalkingToNobodyWaitsForTheClient) {
  TempDir t;
  auto marker = t / "all-written";
  // The fake creates the marker file once it has written its whole flood, so the file tells from
  // outside whether the agent is still held up.
  auto c = AppServerClient::start(fake(t, "flood", {marker.string()}));
  // 4000 lines of 1 KiB are far more than the queue and the pipe hold: the
  // agent is still writing its notifications when the request comes.
  std::this_thread::sleep_for(1500ms);
  // The pause gave an unhindered agent time to finish. With no marker, its writes must be blocked:
  // the client's queue is full, it has stopped reading, and the pipe has filled up.
  EXPECT_FALSE(std::filesystem::exists(marker));
  // The request sets the reading going again. The answer comes after the flood, so the marker must
  // exist by then, while the kept notifications still stop at their bound.
  EXPECT_EQ(c->request("m", nullptr, 60s), bj::value("flood done"));
  EXPECT_TRUE(std::filesystem::exists(marker));
  EXPECT_EQ(c->notifications().size(), kAppServerNotificationsKept);
}

TEST(AppServerClient, KillEndsTheWholeGroup) {
  TempDir t;
  auto c = AppServerClient::start(fake(t, "grandchild"));
  // The answer is the pid of a process that the agent itself started. It is not our child, so
  // ending the agent alone would leave it running.
  auto grandchild = static_cast<pid_t>(c->request("m", nullptr, 30s).as_int64());
  // Read before the reset, after which there is no client to ask.
  pid_t leader = c->pid();
  ASSERT_TRUE(process_alive(grandchild));
  c.reset();  // released while running
  EXPECT_FALSE(process_alive(leader));
  // The leader is gone as soon as the client is released, but the grandchild is reaped by another
  // process and may take a moment. This waits up to 100 * 20 ms, two seconds.
  for (int i = 0; i < 100 && process_alive(grandchild); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(process_alive(grandchild));
}

TEST(CodexListing, PagesStopAtTheirBound) {
  TempDir t;
  AppServerCommand c = fake(t, "codex-pages");
  // open_codex_listing starts "codex app-server": a script by that name
  // runs the fake instead.
  auto codex = t / "codex";
  // The wrapper ignores the arguments it is given and names the mode and log itself. exec keeps
  // the pid, so the client's child is the Python server and not a shell around it.
  write_file(codex, "#!/bin/sh\nexec /usr/bin/python3 " + kScript.string() + " codex-pages " +
                        (t / "log.jsonl").string() + "\n", true);
  auto s = open_codex_listing(codex, t / "home", std::nullopt);
  auto listing = list_codex_threads(s);
  EXPECT_TRUE(listing.truncated);
  // Two passes, current and archived, stop after 200 pages each. The fake gives one entry per page
  // and a further cursor each time, hence 400 entries and truncated set.
  ASSERT_EQ(listing.entries.size(), 400u);
  EXPECT_EQ(bj::serialize(listing.entries[0]), R"({"id":"t"})");
  // Entries of the archived pass get _j8Archived added; those of the first pass stay as the server
  // sent them.
  EXPECT_EQ(bj::serialize(listing.entries[399]), R"({"id":"t","_j8Archived":true})");
  EXPECT_EQ(list_loaded_codex_threads(s), (std::vector<std::string>{"a", "b"}));
  close_codex_listing(s);
  auto lines = sent(t);
  // Two handshake lines, 400 page requests and one request for the loaded threads.
  ASSERT_EQ(lines.size(), 2u + 400u + 1u);
  EXPECT_EQ(bj::serialize(lines[0]),
            R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"j8","title":"J8","version":"0.1.0"},"capabilities":{"experimentalApi":true}}})");
  EXPECT_EQ(bj::serialize(lines[1]), R"({"jsonrpc":"2.0","method":"initialized","params":null})");
  EXPECT_EQ(bj::serialize(lines[2]),
            R"({"jsonrpc":"2.0","id":1,"method":"thread/list","params":{"limit":100,"cursor":null,"archived":false,"sortKey":"updated_at"}})");
  EXPECT_EQ(bj::serialize(lines[3].at("params")), R"({"limit":100,"cursor":"c","archived":false,"sortKey":"updated_at"})");
  EXPECT_EQ(bj::serialize(lines[202].at("params")), R"({"limit":100,"cursor":null,"archived":true,"sortKey":"updated_at"})");
}

TEST(CodexListing, ArchivedPassMarksAndFails) {
  for (std::string mode : {"codex-archived", "codex-archived-fails"}) {
    TempDir t;
    auto codex = t / "codex";
    write_file(codex, "#!/bin/sh\nexec /usr/bin/python3 " + kScript.string() + " " + mode + "\n", true);
    auto s = open_codex_listing(codex, std::nullopt, std::nullopt);
    // A failure in the archived pass fails the whole listing. The current threads already read are
    // not handed back as if they were complete.
    if (mode == "codex-archived-fails") {
      std::string text;
      EXPECT_EQ(failure([&] { list_codex_threads(s); }, &text), ErrorKind::rpc);
      EXPECT_EQ(text, "error -32603: archive unreadable");
      continue;
    }
    auto listing = list_codex_threads(s);
    EXPECT_FALSE(listing.truncated);
    std::vector<std::string> got;
    for (const auto& e : listing.entries) got.push_back(bj::serialize(e));
    // An entry without an id is kept and marked like the others; the listing doesn't judge what
    // the entries hold.
    EXPECT_EQ(got, (std::vector<std::string>{R"({"id":"a"})", R"({"id":"z","_j8Archived":true})",
                                             R"({"_j8Archived":true})"}));
  }
}

TEST(AcpListing, CapabilitiesDecideAndPagesAreBounded) {
  // The request counts prove the paging: two pages after initialize make 3, an agent that doesn't
  // offer listing is not asked at all and stays at 1, and an endless one is cut off after 100
  // pages, which makes 101.
  struct Case {
    std::string mode;
    std::size_t entries;
    bool truncated;
    std::size_t requests;  // initialize included
  } cases[] = {
      {"acp", 2, false, 3},
      {"acp-nolist", 0, false, 1},
      {"acp-endless", 0, true, 101},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto cmd = fake(t, c.mode);
    auto s = open_acp_listing(cmd.program, cmd.args, {{"X", "1"}}, std::nullopt);
    EXPECT_EQ(s.capabilities.agent_name, "fake");
    EXPECT_EQ(s.capabilities.auth_methods, (std::vector<std::string>{"login"}));
    EXPECT_EQ(s.capabilities.list, c.mode != "acp-nolist");
    // The folder is passed in one mode only. Without it the cwd member is left out of the params,
    // and so is the cursor on a first page, which gives "{}".
    auto listing = list_acp_sessions(s, c.mode == "acp" ? std::optional<std::string>("/w") : std::nullopt);
    EXPECT_EQ(listing.entries.size(), c.entries) << c.mode;
    EXPECT_EQ(listing.truncated, c.truncated) << c.mode;
    // Ends the agent before its log is read and counted.
    s.client.reset();
    auto lines = sent(t);
    ASSERT_EQ(lines.size(), c.requests) << c.mode;
    EXPECT_EQ(bj::serialize(lines[0].at("params")),
              R"({"protocolVersion":1,"clientCapabilities":{"fs":{"readTextFile":false,"writeTextFile":false},"terminal":false},"clientInfo":{"name":"j8","title":"J8","version":"0.1.0"}})");
    if (c.mode == "acp") {
      EXPECT_EQ(bj::serialize(lines[1].at("params")), R"({"cwd":"/w"})");
      EXPECT_EQ(bj::serialize(lines[2].at("params")), R"({"cwd":"/w","cursor":"p2"})");
    }
    if (c.mode == "acp-endless") {
      EXPECT_EQ(bj::serialize(lines[1].at("params")), "{}");
    }
  }
}

TEST(AcpListing, InitializeInfoReading) {
  // The four flags at the end are load, list, resume and fork. loadSession must be a real true, so
  // the text "true" gives false. The session capabilities count as present unless they are
  // missing, null or false, so {}, 0 and "x" all switch one on. Members of the wrong type are
  // treated as absent: a protocolVersion of 1.5, a name of 3, authMethods that is no list. A
  // result that is no object gives the defaults.
  struct Case {
    std::string_view result;
    AcpInitializeInfo want;
  } cases[] = {
      {R"({"agentCapabilities":{"loadSession":"true","sessionCapabilities":{"list":{},"resume":null,"fork":0}}})",
       {std::nullopt, {}, std::nullopt, std::nullopt, false, true, false, true}},
      {R"({"protocolVersion":1.5,"agentCapabilities":{"loadSession":true,"sessionCapabilities":{"list":false,"resume":"x"}}})",
       {std::nullopt, {}, std::nullopt, std::nullopt, true, false, true, false}},
      {R"({"protocolVersion":2,"authMethods":{"id":"a"},"agentInfo":{"name":3,"version":"9"}})",
       {2, {}, std::nullopt, "9", false, false, false, false}},
      {"[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(acp_initialize_info(bj::parse(c.result)), c.want) << c.result;
}

TEST(MuseServer, OpenListAndClose) {
  // home is what the server reports in its initialize answer, and may be missing. A non-empty
  // failure means that the listing itself must throw; opening succeeds in these four modes.
  struct Case {
    std::string mode;
    std::optional<std::string> home;
    std::size_t sessions;
    bool truncated;
    std::string failure;  // of the listing
  } cases[] = {
      {"muse", "/home/u/.muse", 3, false, ""},
      {"muse-nohome", std::nullopt, 3, false, ""},
      {"muse-endless", "/home/u/.muse", 0, true, ""},
      {"muse-fails", "/home/u/.muse", 0, false, "error -32000: page three"},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto muse = t / "muse";
    // The wrapper exits with 9 unless its first argument is "serve", so a wrong start command
    // would already fail at opening.
    write_file(muse,
               "#!/bin/sh\n[ \"$1\" = serve ] || exit 9\nexec /usr/bin/python3 " + kScript.string() + " " + c.mode +
                   " " + (t / "log.jsonl").string() + "\n",
               true);
    auto s = open_muse_server(muse, std::nullopt);
    EXPECT_EQ(s.muse_home, c.home) << c.mode;
    if (!c.failure.empty()) {
      std::string text;
      // An error on a later page fails the listing as a whole, without returning the pages before
      // it.
      EXPECT_EQ(failure([&] { list_muse_sessions(s); }, &text), ErrorKind::rpc);
      EXPECT_EQ(text, c.failure);
    } else {
      auto page = list_muse_sessions(s);
      EXPECT_EQ(page.entries.size(), c.sessions) << c.mode;
      EXPECT_EQ(page.truncated, c.truncated) << c.mode;
    }
    // Taken before the close, so that the process can still be looked up once the client is done
    // with it.
    pid_t pid = s.client->pid();
    close_muse_server(s);
    EXPECT_FALSE(process_alive(pid));
    auto lines = sent(t);
    EXPECT_EQ(bj::serialize(lines[0]),
              R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"j8","version":"0.1.0"}}})");
    // The params are an empty object here, where the Codex handshake sends null for the same
    // notification.
    EXPECT_EQ(bj::serialize(lines[1]), R"({"jsonrpc":"2.0","method":"initialized","params":{}})");
    // The first page sends its null cursor, unlike the ACP listing, which leaves the member out.
    EXPECT_EQ(bj::serialize(lines[2].at("params")), R"({"cursor":null})");
    if (c.mode == "muse-endless") {
      // Two handshake lines and the bound of 100 pages. The cursor "" on the second page shows
      // that an empty text still counts as a next page; an end of the list has to be told some
      // other way.
      EXPECT_EQ(lines.size(), 2u + 100u);
      EXPECT_EQ(bj::serialize(lines[3].at("params")), R"({"cursor":""})");
    }
  }
}

TEST(MuseServer, FailedInitializeEndsTheChild) {
  TempDir t;
  auto muse = t / "muse";
  write_file(muse, "#!/bin/sh\nexec /usr/bin/python3 " + kScript.string() + " exit\n", true);
  // open_muse_server throws when the server exits during initialize, so the caller gets no
  // half-open server that would need closing.
  EXPECT_EQ(failure([&] { open_muse_server(muse, std::nullopt); }), ErrorKind::exited);
}

TEST(CodexUsage, SummaryReading) {
  // A bucket needs a startDate and a whole number of tokens: the one with 1.5 and the one without
  // a date are dropped, while -3 is kept. 18446744073709551615 doesn't fit a signed 64-bit number
  // and leaves the total unset. Buckets are read beside the summary, not inside it, and anything
  // but a list gives none.
  struct Case {
    std::string_view result;
    CodexUsageSummary want;
  } cases[] = {
      {R"({"summary":{"lifetimeTokens":1200},"dailyUsageBuckets":[{"startDate":"2026-01-01","tokens":5},{"startDate":"2026-01-02","tokens":1.5},{"startDate":"2026-01-03","tokens":-3},{"tokens":4}]})",
       {1200, {{"2026-01-01", 5}, {"2026-01-03", -3}}}},
      {R"({"summary":{"lifetimeTokens":18446744073709551615,"dailyUsageBuckets":[{"startDate":"x","tokens":1}]}})",
       {std::nullopt, {}}},
      {R"({"summary":{"lifetimeTokens":-7},"dailyUsageBuckets":{}})", {-7, {}}},
      {"null", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(read_codex_usage_summary(bj::parse(c.result)), c.want) << c.result;
}

// The real Codex app server, offline, over a home holding one current and
// one archived rollout.
TEST(CodexListing, RealCodexAppServerListsRollouts) {
  ASSERT_TRUE(std::filesystem::exists(codex_0177())) << "run scripts/install-deps --test";
  TempDir t;
  const std::string id = "019b0000-0000-7000-8000-0000000000a1", old = "019b0000-0000-7000-8000-0000000000a2";
  // Writes the three lines of a small rollout: the session's metadata, the turn's model and
  // folder, and the user's prompt, which the listing should return as the preview. tid must equal
  // the id in the file name.
  auto rollout = [&](const std::string& tid, const std::string& prompt) {
    return R"({"timestamp":"2026-01-02T10:00:00.000Z","type":"session_meta","payload":{"id":")" + tid +
           R"(","timestamp":"2026-01-02T10:00:00.000Z","cwd":"/work/app","originator":"codex_cli_rs","cli_version":"0.169.0","source":"cli"}})"
           "\n"
           R"({"timestamp":"2026-01-02T10:00:01.000Z","type":"turn_context","payload":{"cwd":"/work/app","model":"gpt-5-codex"}})"
           "\n"
           R"({"timestamp":"2026-01-02T10:00:02.000Z","type":"event_msg","payload":{"type":"user_message","message":")" +
           prompt + R"(","kind":"plain"}})" "\n";
  };
  auto home = t / "codex-home";
  // Where a file lies decides its state: under sessions, in folders by date, it is current, and
  // under archived_sessions it is archived.
  write_file(home / "sessions/2026/01/02" / ("rollout-2026-01-02T10-00-00-" + id + ".jsonl"),
             rollout(id, "Add a dark mode"));
  write_file(home / "archived_sessions" / ("rollout-2025-12-01T10-00-00-" + old + ".jsonl"),
             rollout(old, "Old work"));
  // Puts the folder of this Codex on the PATH that the child is given, next to the system folders.
  std::string path = std::string("/usr/bin:/bin:") + codex_0177().parent_path().string();
  auto s = open_codex_listing(codex_0177(), home, path);
  // The account is read, and is none: nobody signed in.
  auto account = s.client->request("account/read", bj::object{}, 30s);
  EXPECT_TRUE(account.at("account").is_null()) << account;
  auto listing = list_codex_threads(s);
  EXPECT_FALSE(listing.truncated);
  EXPECT_EQ(list_loaded_codex_threads(s), std::vector<std::string>{});
  // Taken before the close, to check afterwards that the server really ended.
  pid_t pid = s.client->pid();
  close_codex_listing(s);
  EXPECT_FALSE(process_alive(pid));
  ASSERT_EQ(listing.entries.size(), 2u) << bj::serialize(bj::array(listing.entries.begin(), listing.entries.end()));
  // Current threads come before archived ones, because the archived pass runs second.
  const auto& cur = listing.entries[0].as_object();
  EXPECT_EQ(cur.at("id"), bj::value(id));
  EXPECT_EQ(cur.at("preview"), bj::value("Add a dark mode"));
  EXPECT_EQ(cur.at("cwd"), bj::value("/work/app"));
  EXPECT_EQ(cur.at("cliVersion"), bj::value("0.169.0"));
  // 2026-01-02T10:00:00Z, the timestamp in the rollout. The server reports seconds here, and the
  // listing passes them on without scaling.
  EXPECT_EQ(cur.at("createdAt"), bj::value(1767348000));  // seconds
  EXPECT_TRUE(cur.at("path").as_string().ends_with(id + ".jsonl"));
  EXPECT_FALSE(cur.contains("_j8Archived"));
  const auto& arch = listing.entries[1].as_object();
  EXPECT_EQ(arch.at("id"), bj::value(old));
  EXPECT_EQ(arch.at("_j8Archived"), bj::value(true));
}

}  // namespace
}  // namespace j8::agentkit

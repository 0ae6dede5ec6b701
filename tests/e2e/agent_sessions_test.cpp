// Agent chats on the real daemon over HTTP, followed over WebSocket with
// Python's websockets. The agent is the ACP SDK's agent side (the pinned
// SDK) in place of the Gemini CLI: a `gemini` first on PATH that answers
// --version and otherwise runs tests/e2e/data/session_agent.mjs; the real
// Gemini CLI, signed out and offline, is started once as well.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <thread>

#include "tests/e2e/audit_lines.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Tests find the repository through J8_SOURCE_DIR when the runner sets it. Without it the working
// directory has to be the repository root, because scripts, data files and installed peers are all
// looked up from this path.
stdfs::path source_dir() {
  const char* s = std::getenv("J8_SOURCE_DIR");
  return s ? stdfs::path(s) : stdfs::current_path();
}
stdfs::path peers() { return source_dir() / "build/agent-peers"; }
stdfs::path sdk_entry() { return peers() / "lib/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js"; }

// Splits at each newline and keeps empty lines in the middle, but adds no empty line after a final
// newline: "a\n\nb\n" gives "a", "" and "b". An empty string gives an empty vector.
std::vector<std::string> lines_of(const std::string& s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto nl = s.find('\n', pos);
    // On a last line without a newline, nl is npos, so the count nl - pos is still larger than
    // what is left and substr stops at the end of the string.
    out.push_back(s.substr(pos, nl - pos));
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Each test gets a folder, a port and a set of scripts of its own, but no running daemon. A test
// calls start_daemon itself, so it can first plant files, replace a script or fill daemon_env_.
// The daemon, the CLI and the HTTP calls then meet on the same port_ and the same root_ /
// "config".
class AgentSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test's body, so a machine without the
    // peer reports this one message and not a row of timeouts.
    ASSERT_TRUE(stdfs::exists(sdk_entry())) << "the ACP SDK peer is missing: bash scripts/install-deps --test";
    // The process id keeps parallel runs apart and the test's name keeps the tests of one run
    // apart.
    root_ = stdfs::temp_directory_path() / ("j8-e2e-sessions-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a folder left by an earlier run could have the same name. It has
    // to go before anything is written.
    stdfs::remove_all(root_);
    stdfs::create_directories(root_ / "user");
    stdfs::create_directories(work());
    j8::e2e::write_script(root_ / "bin", "gemini",
                          "case \"$1\" in --version) echo 0.72.0; exit 0;; esac\n"
                          "echo $$ >> \"$0.pids\"\n"
                          "J8_ACP_SDK='" + sdk_entry().string() + "' exec node '" +
                              (source_dir() / "tests/e2e/data/session_agent.mjs").string() + "'\n");
    // polkit's check, as if the person confirmed at the screen.
    j8::e2e::write_script(root_ / "bin", "pkcheck", "exit 0");
    // The port is chosen once for each test, so a daemon started a second time in the same test
    // answers at the same address.
    port_ = j8::e2e::free_port();
  }
  // The order matters: the pid list lies inside root_, so it is read before the folder is removed,
  // and the daemon object goes before the folder its config lives in. Without a pid file the
  // stream fails at once and the loop does nothing.
  void TearDown() override {
    // A daemon killed outright leaves its agents behind.
    std::ifstream pids(root_ / "bin/gemini.pids");
    // A negative pid signals the whole process group, which also reaches what an agent started in
    // its own group. For a group that is already gone, kill just returns an error, which is
    // ignored.
    for (pid_t pid; pids >> pid;) ::kill(-pid, SIGKILL);
    d_.reset();
    stdfs::remove_all(root_);
  }

  stdfs::path work() const { return root_ / "work"; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string ws_url(const std::string& path) const { return "ws://127.0.0.1:" + std::to_string(port_) + path; }

  // Starts a daemon on the test's config folder and port and returns once it is ready for chats:
  // its log shows the helper line, the agents policy is set to allow and discovery reports a
  // runnable agent. Calling it again replaces d_ with a new daemon on the same folder, which is
  // how a restart is tested. path_front is a folder to search before the test's own bin.
  void start_daemon(const std::string& path_front = "") {
    d_ = std::make_unique<j8::e2e::Daemon>(root_ / "config", std::to_string(port_));
    d_->env["HOME"] = (root_ / "user").string();
    d_->env["PATH"] = (path_front.empty() ? "" : path_front + ":") + (root_ / "bin").string() + ":/usr/bin:/bin";
    // Applied after HOME and PATH, so an entry in daemon_env_ with one of those names would
    // replace the value set above.
    for (const auto& [name, value] : daemon_env_) d_->env[name] = value;
    d_->start();
    ASSERT_TRUE(d_->wait_for("computer use: helper")) << d_->log();
    set_agents_policy("allow");
    // Discovery runs in the background: wait until it has found the agent.
    for (int i = 0; i < 400; ++i) {
      auto p = curl("GET", "/v1/agents/providers");
      // This looks at the body's text, so one runnable provider is enough to go on. The loop makes
      // 400 tries 50 ms apart, about 20 seconds besides the requests themselves.
      if (p.status == 200 && p.body.find("\"runnable\":true") != std::string::npos) return;
      std::this_thread::sleep_for(50ms);
    }
    FAIL() << "discovery never found the agent: " << curl("GET", "/v1/agents/providers").body;
  }
  void set_agents_policy(const std::string& mode) {
    // For mode allow the pieces join to {"default":{"agents":"allow"}}.
    auto p = curl("PUT", "/v1/policy", R"({"default":{"agents":")" + mode + R"("}})");
    ASSERT_EQ(p.status, 200) << p.body;
  }

  // Runs the curl program and returns the parsed status and body. A status of 0 stands for an
  // answer that never came.
  j8::e2e::CurlAnswer curl(const std::string& method, const std::string& path, const std::string& body = "",
                           const std::string& type = "application/json") {
    // The -w format prints a newline and the status code after the body, so both arrive in one
    // output for curl_answer to take apart. curl's own limit of 60 seconds is below the 70 given
    // to run, so curl gives up first and still prints its code line.
    std::vector<std::string> argv{"curl", "-s", "-m", "60", "-X", method, "-w", "\n%{http_code}"};
    // An empty body means no data and no content type at all, as for close and cancel. To send an
    // empty JSON object a test passes "{}".
    if (!body.empty()) {
      // With an empty type no header is given here, and curl then labels the data as a form by
      // itself.
      if (!type.empty()) argv.insert(argv.end(), {"-H", "content-type: " + type});
      argv.insert(argv.end(), {"--data-binary", body});
    }
    argv.push_back(url(path));
    return j8::e2e::curl_answer(j8::e2e::run(argv, 70s).out);
  }
  // Runs the J8 command line as the person would, through env, so that it finds the same config
  // folder, port and home as the daemon under test. The variable assignments have to come before
  // the program's name, which is why args is put together first and appended last.
  j8::process::CaptureResult j8(std::vector<std::string> args) {
    args.insert(args.begin(), J8_PROGRAM);
    std::vector<std::string> argv{"env", "XDG_CONFIG_HOME=" + (root_ / "config").string(),
                                  "J8_DAEMON_PORT=" + std::to_string(port_), "HOME=" + (root_ / "user").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return j8::e2e::run(argv, 60s);
  }

  // Starts a gemini chat in work() and returns its key, or an empty string when the start fails.
  // extra is pasted in after the closing quote of cwd, so it must begin with a comma:
  // ,"mode":"acceptEdits" gives {"provider":"gemini","cwd":"...","mode":"acceptEdits"}. The chat
  // may still be starting on return, so callers wait for its state.
  std::string start_chat(const std::string& extra = "") {
    std::string body = R"({"provider":"gemini","cwd":")" + work().string() + "\"" + extra + "}";
    auto a = curl("POST", "/v1/acp/sessions", body);
    // The ASSERT macros need a function that returns void, so helpers with a result use EXPECT and
    // hand back an empty value.
    EXPECT_EQ(a.status, 201) << a.body;
    if (a.status != 201) return {};
    return std::string(json::parse(a.body).at("key").as_string());
  }
  // Looks a chat up. A failed lookup is recorded and gives an empty object, which is why the
  // polling helpers check contains before they read a member.
  json::object detail(const std::string& key) {
    auto a = curl("GET", "/v1/acp/sessions/" + key);
    EXPECT_EQ(a.status, 200) << a.body;
    return a.status == 200 ? json::parse(a.body).as_object() : json::object{};
  }
  // Waits (bounded) until the chat's state is `state`.
  bool wait_state(const std::string& key, std::string_view state) {
    // 400 looks 50 ms apart, so at least 20 seconds before giving up. Only the state at the moment
    // of a look counts: one that comes and goes between two looks is not seen.
    for (int i = 0; i < 400; ++i) {
      auto d = detail(key);
      if (d.contains("state") && d.at("state").as_string() == state) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits, with the same bound as wait_state, until the chat has at least one open question. The
  // pending member is the count and pendingPermissions holds the questions themselves.
  bool wait_pending(const std::string& key) {
    for (int i = 0; i < 400; ++i) {
      auto d = detail(key);
      if (d.contains("pending") && d.at("pending").to_number<int>() > 0) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // Waits (bounded) until a chat's journal holds `text`.
  bool wait_journal(std::string_view text) {
    // Up to 600 rounds 100 ms apart, about a minute. Each round reads the journals of all chats
    // again from the start, so the text has to be one that no earlier event or other chat has
    // already written.
    for (int i = 0; i < 600; ++i) {
      for (const auto& e : stdfs::directory_iterator(d_->data() / "acp-sessions")) {
        if (e.path().extension() != ".jsonl") continue;
        std::ifstream in(e.path());
        std::string all((std::istreambuf_iterator<char>(in)), {});
        if (all.find(text) != std::string::npos) return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }
  // The whole stream of a chat: its messages, then "CLOSE <code>".
  // `opened`: a file made once the stream is open (and so live).
  std::vector<std::string> follow(const std::string& key, const std::string& query = "", const std::string& go = "",
                                  const std::string& opened = "") {
    // This call blocks until the server ends the stream. For a closed chat that comes by itself
    // after the replay; for a live one the caller runs follow in std::async and ends the chat
    // meanwhile.
    std::vector<std::string> argv{"/usr/bin/python3", (source_dir() / "tests/e2e/data/session_events.py").string(),
                                  "follow", ws_url("/v1/acp/sessions/" + key + "/events" + query)};
    // The script takes its arguments by position, so an empty go is still passed when only opened
    // is wanted. Otherwise opened would be read as go.
    if (!go.empty() || !opened.empty()) argv.push_back(go);
    if (!opened.empty()) argv.push_back(opened);
    auto r = j8::e2e::run(argv, 120s);
    EXPECT_EQ(r.status.code, 0) << r.err;
    return lines_of(r.out);
  }
  // Picks the event messages out of follow's lines. The script's own marks, such as OPEN and CLOSE
  // 1000, do not start with a brace and are passed over.
  static std::vector<json::object> events_of(const std::vector<std::string>& lines) {
    std::vector<json::object> out;
    for (const auto& l : lines) {
      if (l.empty() || l[0] != '{') continue;
      out.push_back(json::parse(l).as_object());
    }
    return out;
  }
  // True if an event of type t has a string member equal to value, compared whole and not as a
  // part. With an empty member name the type alone is enough. A member that is missing or not a
  // string does not match.
  static bool has_event(const std::vector<json::object>& events, std::string_view t, std::string_view member,
                        std::string_view value) {
    for (const auto& e : events) {
      // Each message wraps the event beside its number, as in
      // {"seq":5,"event":{"t":"text","text":"..."}}, so type and members are looked up one level
      // down.
      const auto& ev = e.at("event").as_object();
      if (ev.at("t").as_string() != t) continue;
      if (member.empty()) return true;
      if (const auto* v = ev.if_contains(member); v && v->is_string() && v->get_string() == value) return true;
    }
    return false;
  }
  std::vector<json::object> audit() { return j8::e2e::audit_records(d_->audit_path()); }
  // Waits up to about 10 seconds until at least count records carry the decision. The log is read
  // again on each round, so records written in the meantime are found.
  bool wait_audit(std::string_view decision, std::size_t count) {
    for (int i = 0; i < 200; ++i) {
      std::size_t n = 0;
      // The comparison is a bool, which adds 1 for a match and 0 otherwise.
      for (const auto& r : audit()) n += j8::e2e::str(r, "decision") == decision;
      if (n >= count) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }

  stdfs::path root_;
  std::map<std::string, std::string> daemon_env_;  // set before start_daemon
  std::uint16_t port_ = 0;
  // Empty until start_daemon has run. wait_journal and the audit helpers go through it, so they
  // can be used only after that.
  std::unique_ptr<j8::e2e::Daemon> d_;
};

// One row of the refusal table: a body to post and the answer expected for it. name only labels a
// failure. type comes last and has a default, so a row names it only when the content type is what
// is being tested.
struct Refusal {
  std::string name;
  std::string body;
  int status;
  std::string message;  // the start of the answer's message
  std::string type = "application/json";
};

// The table also pins down the order of the checks. {"fork":true} has no provider either but is
// told about fork, and a body with both a bad mode and a lone fork is told about the mode. A
// change in that order shows up here although every request would still be refused.
TEST_F(AgentSessionsTest, StartRefusals) {
  start_daemon();
  const std::string w = work().string();
  // The stream is a temporary, closed at the end of the statement, so the file is complete before
  // a request names it as a folder.
  std::ofstream(root_ / "plain-file") << "x";
  const std::vector<Refusal> cases{
      {"empty body", "{}", 400, "provider is required"},
      {"fork without resume", R"({"fork":true})", 400, "fork needs resume: say which conversation to continue a copy of"},
      {"mode first", R"({"mode":"yolo","fork":true})", 400,
       "mode must be ask, plan or acceptEdits (got yolo); J8 has no mode that skips permission questions"},
      {"long mode cut", R"({"mode":")" + std::string(50, 'm') + "\"}", 400,
       "mode must be ask, plan or acceptEdits (got " + std::string(40, 'm') + "...)"},
      {"resume with neither", R"({"resume":{}})", 400, "resume takes exactly one of threadId and sessionKey"},
      {"resume with both", R"({"resume":{"thread_id":"a","sessionKey":"b"}})", 400,
       "resume takes exactly one of threadId and sessionKey"},
      {"twice under two names", R"({"provider":"gemini","j8Tools":true,"j8_tools":true})", 400,
       "invalid JSON body: Failed to deserialize the JSON body into the target type: duplicate field `j8Tools`"},
      {"unknown member", R"({"Provider":"gemini"})", 400,
       "invalid JSON body: Failed to deserialize the JSON body into the target type: unknown field `Provider`"},
      {"wrong type", R"({"provider":"gemini","fork":"yes"})", 400,
       "invalid JSON body: Failed to deserialize the JSON body into the target type: fork: invalid type"},
      {"not JSON", R"({"provider":)", 400, "invalid JSON body: Failed to parse the request body as JSON"},
      {"no JSON content type", R"({"provider":"gemini"})", 400,
       "invalid JSON body: Expected request with `Content-Type: application/json`", "text/plain"},
      {"unknown provider", R"({"provider":"nosuch","cwd":")" + w + "\"}", 501,
       "no agent nosuch is installed on this machine"},
      {"no folder", R"({"provider":"gemini"})", 400, "cwd is required"},
      {"relative folder", R"({"provider":"gemini","cwd":"work"})", 400, ""},
      {"missing folder", R"({"provider":"gemini","cwd":")" + w + "/nowhere\"}", 404, "cannot resolve "},
      {"a file", R"({"provider":"gemini","cwd":")" + (root_ / "plain-file").string() + "\"}", 400,
       "cwd is not a folder on this machine: " + (root_ / "plain-file").string()},
      {"account for an ACP agent", R"({"provider":"gemini","cwd":")" + w + R"(","account":"a1"})", 400,
       "accounts apply to Claude and Codex; Gemini CLI uses this machine's own login"},
      {"unknown stored chat", R"({"resume":{"sessionKey":"0123456789abcdef"}})", 404, "no such stored session"},
      {"unknown conversation", R"({"resume":{"threadId":"nope"}})", 404,
       "no such conversation on this machine (see /v1/import/threads)"},
  };
  for (const auto& c : cases) {
    auto a = curl("POST", "/v1/acp/sessions", c.body, c.type);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    // A start that was wrongly accepted has been recorded by the line above. Its answer has no
    // message to look up, so the row ends here.
    if (a.status < 400) continue;
    auto v = json::parse(a.body).as_object();
    // rfind with position 0 can match only at the start, which makes this a prefix test. An empty
    // expected message, as in the relative folder row, passes with whatever text came.
    EXPECT_EQ(std::string(v.at("message").as_string()).rfind(c.message, 0), 0u) << c.name << ": " << a.body;
  }
  // Nothing was made by any of them.
  EXPECT_EQ(curl("GET", "/v1/acp/sessions").body, "[]");
}

// Follows one chat through its whole life in order: start, prompts, cancel, refused input, close,
// replay, continuing under the same key, and deletion while it runs. Later steps rely on earlier
// ones; the replay, for example, is searched for the answers to the first prompts.
TEST_F(AgentSessionsTest, ChatPromptConfigCancelCloseAndDelete) {
  start_daemon();
  auto started = curl("POST", "/v1/acp/sessions", R"({"provider":"gemini","cwd":")" + work().string() +
                                                      R"(","model":"   ","title":" Plan the week "})");
  ASSERT_EQ(started.status, 201) << started.body;
  auto s = json::parse(started.body).as_object();
  const std::string key(s.at("key").as_string());
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(s.at("live"), true);
  // The start is answered before the agent is ready, so a prompt has to wait for the ready state.
  EXPECT_EQ(s.at("state"), "starting");
  EXPECT_EQ(s.at("model"), nullptr);  // blanks only: no model
  EXPECT_EQ(s.at("title"), "Plan the week");
  // The daemon reports the resolved folder, so the expected path is resolved too. The two would
  // differ where the temporary folder is reached through a symbolic link.
  EXPECT_EQ(s.at("cwd").as_string(), stdfs::canonical(work()).string());
  ASSERT_TRUE(wait_state(key, "ready"));

  // A prompt, answered; a second one while the first works is refused.
  EXPECT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"hi"})").body, "{\"ok\":true}");
  ASSERT_TRUE(wait_state(key, "ready"));
  // The agent runs with telemetry switched off (the setting's default).
  EXPECT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt",
                 R"({"text":"env DO_NOT_TRACK GEMINI_TELEMETRY_ENABLED CLAUDE_CODE_ENABLE_TELEMETRY"})").status,
            200);
  ASSERT_TRUE(wait_state(key, "ready"));
  // This prompt keeps the turn open until it is cancelled, which gives the test a lasting working
  // state in which to send the second prompt.
  EXPECT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"sleep"})").status, 200);
  ASSERT_TRUE(wait_state(key, "working"));
  auto busy = curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"more"})");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"error":"conflict","message":"the agent is still working on the previous message"})");
  // Cancel ends the turn; the chat takes the next prompt.
  EXPECT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/cancel").body, "{\"ok\":true}");
  ASSERT_TRUE(wait_state(key, "ready"));

  // The first row shows that the refusal is not limited to an exact mode name: capitals and extra
  // words around "full access" are caught as well. The last row is an allowed mode and shows that
  // the route itself works.
  const std::vector<std::tuple<std::string, int, std::string>> configs{
      {R"({"id":"mode","value":"Full Access please"})", 400,
       "J8 has no mode that skips permission questions (bypass, yolo, full access...)"},
      {R"({"id":"","value":"x"})", 400, "bad config id or value"},
      {R"({"id":"mode"})", 400, "invalid JSON body: "},
      {R"({"id":"mode","value":"plan"})", 200, ""},
  };
  for (const auto& [body, status, message] : configs) {
    auto a = curl("POST", "/v1/acp/sessions/" + key + "/config", body);
    EXPECT_EQ(a.status, status) << body << ": " << a.body;
    // Here the message is searched for anywhere in the raw answer, which is the whole JSON text
    // and not only its message member.
    if (status != 200) EXPECT_NE(a.body.find(message), std::string::npos) << a.body;
  }
  const std::vector<std::pair<std::string, std::string>> prompts{
      {"{}", "nothing to send"},
      {R"({"text":"   "})", "nothing to send"},
      {R"({"text":"a\u0000b"})", "the message contains a NUL character"},
      {R"({"images":[{"mime":"text/plain","data":"eA=="}]})",
       "attachments must be images (image/*) up to about 10 MB, at most 8"},
      {R"({"text":"x","extra":1})", "invalid JSON body: "},
  };
  for (const auto& [body, message] : prompts) {
    auto a = curl("POST", "/v1/acp/sessions/" + key + "/prompt", body);
    EXPECT_EQ(a.status, 400) << body << ": " << a.body;
    EXPECT_NE(a.body.find(message), std::string::npos) << a.body;
  }
  EXPECT_EQ(curl("POST", "/v1/acp/sessions/0123456789abcdef/prompt", R"({"text":"x"})").status, 404);

  // Listed with its title; looked up with no open question.
  auto list = json::parse(curl("GET", "/v1/acp/sessions").body).as_array();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].at("title"), "Plan the week");
  auto d = detail(key);
  // An empty list is expected, not a missing member, so clients can go through it without a check.
  EXPECT_EQ(d.at("pendingPermissions"), json::array{});
  EXPECT_EQ(d.at("agentSessionId"), "s-1");

  // Close: the stream of the closed chat replays everything, then 1000.
  EXPECT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/close").body, "{\"ok\":true}");
  ASSERT_TRUE(wait_state(key, "closed"));
  EXPECT_EQ(detail(key).at("live"), false);
  // The chat is closed, so the stream ends by itself after the replay and follow can run on this
  // thread.
  auto lines = follow(key);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "CLOSE 1000");
  auto events = events_of(lines);
  ASSERT_FALSE(events.empty());
  // Without since the replay starts at the very first event, and numbering starts at 1.
  EXPECT_EQ(events.front().at("seq"), 1);
  EXPECT_TRUE(has_event(events, "text", "text", "Hello, world"));
  EXPECT_TRUE(has_event(events, "user", "text", "sleep"));
  EXPECT_TRUE(has_event(events, "text", "text",
                        "DO_NOT_TRACK=1 GEMINI_TELEMETRY_ENABLED=false CLAUDE_CODE_ENABLE_TELEMETRY=-"));
  EXPECT_TRUE(has_event(events, "status", "state", "closed"));
  // A stored chat takes no prompt; it can be continued under its key.
  auto stopped = curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"x"})");
  EXPECT_EQ(stopped.status, 409);
  // A busy chat also answers 409, so it is the notLive member that tells a client to continue the
  // chat and not to wait.
  EXPECT_NE(stopped.body.find("\"notLive\":true"), std::string::npos) << stopped.body;
  // Since the last number: nothing, then 1000.
  auto last = events.back().at("seq").to_number<std::uint64_t>();
  EXPECT_EQ(follow(key, "?since=" + std::to_string(last)), std::vector<std::string>({"OPEN", "CLOSE 1000"}));
  // curl sends a plain GET with no WebSocket handshake, and still the complaint is about the
  // query: since is checked before the upgrade.
  auto bad_since = curl("GET", "/v1/acp/sessions/" + key + "/events?since=abc");
  EXPECT_EQ(bad_since.status, 400);
  EXPECT_NE(bad_since.body.find("invalid query string: Failed to deserialize query string"), std::string::npos);
  // Polled, so that the test does not depend on the record being written by the time the state
  // reads closed.
  EXPECT_TRUE(wait_audit("session-end", 1));

  // A stored chat continues only with its own agent, and a copy only where
  // the agent can fork.
  const std::vector<std::tuple<std::string, int, std::string>> resumes{
      {R"({"provider":"other","resume":{"sessionKey":")" + key + "\"}}", 400,
       "a session continues with the agent it started with (gemini)"},
      {R"({"fork":true,"resume":{"sessionKey":")" + key + "\"}}", 501, "Gemini CLI cannot continue a copy of a session."},
  };
  for (const auto& [body, status, message] : resumes) {
    // The fork row names no provider, yet its refusal names Gemini CLI: the agent is taken from
    // the stored chat.
    auto a = curl("POST", "/v1/acp/sessions", body);
    EXPECT_EQ(a.status, status) << body << ": " << a.body;
    EXPECT_NE(a.body.find(message), std::string::npos) << a.body;
  }
  // Continued under its key: the same chat runs again.
  auto again = curl("POST", "/v1/acp/sessions", R"({"resume":{"sessionKey":")" + key + "\"}}");
  ASSERT_EQ(again.status, 201) << again.body;
  EXPECT_EQ(json::parse(again.body).at("key").as_string(), key);
  // The first continuation made the chat live again, so the same request now meets a running chat
  // and gets 409, not a second agent.
  auto twice = curl("POST", "/v1/acp/sessions", R"({"resume":{"sessionKey":")" + key + "\"}}");
  EXPECT_EQ(twice.status, 409);
  EXPECT_NE(twice.body.find("that session is already open"), std::string::npos);

  // Delete, while it runs: gone from the list, the lookup and the folder.
  auto del = curl("DELETE", "/v1/acp/sessions/" + key);
  EXPECT_EQ(del.body, "{\"ok\":true}");
  EXPECT_EQ(curl("GET", "/v1/acp/sessions/" + key).status, 404);
  EXPECT_EQ(curl("GET", "/v1/acp/sessions").body, "[]");
  EXPECT_FALSE(stdfs::exists(d_->data() / "acp-sessions" / (key + ".jsonl")));
  // The end of the deleted run does not bring it back.
  std::this_thread::sleep_for(300ms);
  // The pause gives the stopped agent's last events time to arrive. If one of them wrote to the
  // journal again, the chat would be back in this list.
  EXPECT_EQ(curl("GET", "/v1/acp/sessions").body, "[]");
  // The key that has just been deleted gets the same answer as names that no chat has.
  for (std::string k : {key, std::string("../config"), std::string(65, 'a'), std::string("a.b")}) {
    EXPECT_EQ(curl("DELETE", "/v1/acp/sessions/" + k).status, 404) << k;
  }
  EXPECT_TRUE(stdfs::exists(root_ / "config"));

  // The records of the notes.
  bool start_note = false, delete_note = false;
  // The flags gather over all records, because the notes can lie anywhere among the others.
  for (const auto& r : audit()) {
    start_note = start_note || j8::e2e::str(r, "result").rfind("session start " + key + " provider=gemini", 0) == 0;
    // find(...) == 0 asks for the same thing as the rfind above: the note has to begin the result.
    delete_note = delete_note || j8::e2e::str(r, "result").find("session delete " + key + " provider=gemini folder=") == 0;
  }
  EXPECT_TRUE(start_note);
  EXPECT_TRUE(delete_note);
}

// Covers three properties of the event stream: a live follower gets numbered events without gaps,
// a reader that falls behind is cut off and can catch up by number, and the number of open streams
// is limited. Each part uses a chat of its own.
TEST_F(AgentSessionsTest, EventsLiveSlowReaderAndStreamLimit) {
  start_daemon();
  const std::string key = start_chat();
  ASSERT_TRUE(wait_state(key, "ready"));
  // Live: a follower sees the prompt's events as they happen, and 1000 at
  // the close, after the chat's last events.
  auto live = std::async(std::launch::async, [&] { return follow(key); });
  // Gives the Python follower time to start and connect, so that the prompt's events reach it live
  // and not only from the journal.
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"hi"})").status, 200);
  ASSERT_TRUE(wait_state(key, "ready"));
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/close").status, 200);
  // get waits until the server has closed the stream, so the lines are complete from here on.
  auto lines = live.get();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "CLOSE 1000");
  auto events = events_of(lines);
  EXPECT_TRUE(has_event(events, "text", "text", "Hello, world"));
  EXPECT_TRUE(has_event(events, "status", "state", "closed"));
  // Each number must be exactly one above the one before it. That catches a lost event as well as
  // one sent twice where the replay meets the live events.
  for (std::size_t i = 1; i < events.size(); ++i) {
    EXPECT_EQ(events[i].at("seq").to_number<int>(), events[i - 1].at("seq").to_number<int>() + 1);
  }

  // A reader that does not read falls behind the live events: 1013. Its
  // reconnect from the last number it got fills the gap.
  const std::string key2 = start_chat();
  ASSERT_TRUE(wait_state(key2, "ready"));
  const std::string go = (root_ / "go").string();
  // The go path makes the follower hold off reading until that file exists, so what the server
  // sends piles up in the meantime.
  auto slow = std::async(std::launch::async, [&] { return follow(key2, "", go); });
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key2 + "/prompt", R"({"text":"spam 3000 16000"})").status, 200);
  // The chat reaches ready while its reader is still holding off: a slow follower does not hold up
  // the agent's turn.
  ASSERT_TRUE(wait_state(key2, "ready"));
  // Only now may the reader go on. It first takes what was already on its way and then finds the
  // close code.
  std::ofstream(go) << "go";
  auto slow_lines = slow.get();
  ASSERT_FALSE(slow_lines.empty());
  EXPECT_EQ(slow_lines.back(), "CLOSE 1013");
  auto got = events_of(slow_lines);
  // If nothing arrived before the cut, 0 asks for everything and the first number expected below
  // is 1.
  std::uint64_t last = got.empty() ? 0 : got.back().at("seq").to_number<std::uint64_t>();
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key2 + "/close").status, 200);
  ASSERT_TRUE(wait_state(key2, "closed"));
  // since leaves out the number it names: if the last event received was 120, the stream goes on
  // with 121.
  auto rest = events_of(follow(key2, "?since=" + std::to_string(last)));
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.front().at("seq").to_number<std::uint64_t>(), last + 1);
  EXPECT_TRUE(has_event(rest, "text", "text", "spammed"));

  // Eight streams at most; a ninth is refused until one ends.
  const std::string key3 = start_chat();
  // The chat is not waited for, so the streams may open while it is still starting. The script's
  // output shows the refusal first and then that a freed place can be taken again.
  auto r = j8::e2e::run({"/usr/bin/python3", (source_dir() / "tests/e2e/data/session_events.py").string(), "streams",
                         ws_url("/v1/acp/sessions/" + key3 + "/events"), "8"},
                        60s);
  EXPECT_EQ(r.out, "REFUSED 429\nREOPENED\n") << r.err;
}

// The limit is checked in the answer and on disk, since a start that is refused must not leave a
// journal that would later be listed as a chat.
TEST_F(AgentSessionsTest, NinthChatIsRefusedAndLeavesNoJournal) {
  start_daemon();
  std::vector<std::future<j8::e2e::CurlAnswer>> starts;
  // The eight starts run at the same time, so the count of open chats is tested under competing
  // requests. Capturing by reference holds because all futures are collected before the test
  // returns.
  for (int i = 0; i < 8; ++i) starts.push_back(std::async(std::launch::async, [&] {
    return curl("POST", "/v1/acp/sessions", R"({"provider":"gemini","cwd":")" + work().string() + "\"}");
  }));
  for (auto& f : starts) {
    // The extra output below is built only if the check fails, and the daemon's log and thread
    // stacks are fetched only when there was no answer at all, with status 0.
    auto a = f.get();
    // An answer that never came: what the daemon was doing.
    EXPECT_EQ(a.status, 201) << a.body << (a.status == 0 ? d_->drain() + j8::e2e::thread_stacks(d_->pid()) : "");
  }
  auto ninth = curl("POST", "/v1/acp/sessions", R"({"provider":"gemini","cwd":")" + work().string() + "\"}");
  EXPECT_EQ(ninth.status, 429);
  EXPECT_EQ(ninth.body,
            R"({"error":"busy","message":"8 agent sessions are already open on this machine; close one first"})");
  // Only .jsonl files count as journals. Eight after nine requests means that the refused one
  // wrote none.
  std::size_t journals = 0;
  for (const auto& e : stdfs::directory_iterator(d_->data() / "acp-sessions")) {
    journals += e.path().extension() == ".jsonl";
  }
  EXPECT_EQ(journals, 8u);
}

// Follows a question from the agent to the person and back. The same question is seen in the
// chat's detail, in the approvals queue and in the events, joined by the approval id, and it is
// answered in three ways: approved, denied and dropped by a cancel.
TEST_F(AgentSessionsTest, QuestionAnsweredThroughApprovals) {
  start_daemon();
  const std::string key = start_chat();
  ASSERT_TRUE(wait_state(key, "ready"));
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"ask rm -rf build"})").status, 200);
  // The turn stays open on the question, so the test waits for pending here and not for ready.
  ASSERT_TRUE(wait_pending(key));

  auto pending = detail(key).at("pendingPermissions").as_array();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].at("title"), "Run rm -rf build");
  // The person's queue holds it as the agent's request.
  auto listed = j8({"approvals", "--json"});
  ASSERT_EQ(listed.status.code, 0) << listed.err;
  auto approvals = json::parse(listed.out).as_array();
  ASSERT_EQ(approvals.size(), 1u);
  const auto& a = approvals[0].as_object();
  const std::string approval_id(a.at("id").as_string());
  EXPECT_EQ(a.at("requester_kind"), "agent");
  // The chat names the question by the id the person answers it under.
  EXPECT_EQ(pending[0].at("approvalId"), a.at("id")) << pending[0];
  EXPECT_EQ(a.at("summary").as_string(),
            "Gemini CLI in " + stdfs::canonical(work()).string() + " wants to: Run rm -rf build");
  EXPECT_NE(std::string(a.at("endpoint").as_string()).find("/v1/acp/sessions/" + key + "/permissions/"),
            std::string::npos);

  // A caller who may not act on chats sees neither the title nor the question.
  set_agents_policy("ask");
  // The lookup itself still succeeds under the ask policy. Only the telling parts are replaced:
  // the title and the question become neutral words and the detail becomes null.
  auto hidden = detail(key);
  EXPECT_EQ(hidden.at("title"), "Agent session");
  EXPECT_EQ(hidden.at("pendingPermissions").as_array()[0].at("title"), "Permission request");
  EXPECT_EQ(hidden.at("pendingPermissions").as_array()[0].at("detail"), nullptr);
  auto hidden_list = curl("GET", "/v1/acp/sessions");
  EXPECT_NE(hidden_list.body.find("\"title\":\"Agent session\""), std::string::npos) << hidden_list.body;
  // Set back because the rest of the test acts on the chat again and reads the real questions.
  set_agents_policy("allow");

  auto approved = j8({"approvals", "approve", approval_id});
  ASSERT_EQ(approved.status.code, 0) << approved.err;
  ASSERT_TRUE(wait_state(key, "ready"));
  EXPECT_EQ(detail(key).at("pending"), 0);

  // Denied, the agent hears its refusal; a cancelled turn takes its open
  // question out of the person's queue.
  for (std::string how : {"deny", "cancel"}) {
    // The word goes into the command only to tell the two rounds apart, as in "ask ls deny". What
    // happens to the question is decided by the branch below.
    ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"ask ls )" + how + "\"}").status, 200);
    ASSERT_TRUE(wait_pending(key));
    auto waiting = json::parse(j8({"approvals", "--json"}).out).as_array();
    // Exactly one entry also shows that the question of the round before has left the queue.
    ASSERT_EQ(waiting.size(), 1u);
    if (how == "deny") {
      ASSERT_EQ(j8({"approvals", "deny", std::string(waiting[0].at("id").as_string())}).status.code, 0);
    } else {
      ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/cancel").status, 200);
    }
    ASSERT_TRUE(wait_state(key, "ready"));
    EXPECT_EQ(json::parse(j8({"approvals", "--json"}).out).as_array().size(), 0u) << how;
  }
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/close").status, 200);
  auto events = events_of(follow(key));
  EXPECT_TRUE(has_event(events, "permission", "title", "Run rm -rf build"));
  EXPECT_TRUE(has_event(events, "permission", "approvalId", approval_id));
  EXPECT_TRUE(has_event(events, "permission_done", "outcome", "selected"));
  EXPECT_TRUE(has_event(events, "permission_done", "outcome", "cancelled"));
  // The agent reports back what it was told, so these three texts tie approve, deny and cancel to
  // what reached it: allow, reject and cancelled.
  EXPECT_TRUE(has_event(events, "text", "text", "permission:allow"));
  EXPECT_TRUE(has_event(events, "text", "text", "permission:reject"));
  EXPECT_TRUE(has_event(events, "text", "text", "permission:cancelled"));
}

// A file of the working folder that is also a name of a file outside it:
// accept-edits asks for it, naming the links, and the write replaces the
// name inside the folder only.
TEST_F(AgentSessionsTest, AWriteToAHardLinkedFileAsksAndLeavesTheOtherNameAlone) {
  // The folder lies beside work(), not in it, so the file is outside the chat's folder but on the
  // same file system, as a hard link requires.
  stdfs::create_directories(root_ / "outside");
  std::ofstream(root_ / "outside/secret") << "the person's own";
  // Both names now point to one file with a link count of 2, which is the number the question has
  // to mention.
  stdfs::create_hard_link(root_ / "outside/secret", work() / "linked");
  std::ofstream(work() / "plain") << "old";
  start_daemon();
  const std::string key = start_chat(R"(,"mode":"acceptEdits")");
  ASSERT_TRUE(wait_state(key, "ready"));
  const struct {
    std::string name;
    bool asked;
  } cases[] = {{"linked", true}, {"plain", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (work() / c.name).string();
    ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"write )" + path + R"( new text"})").status,
              200);
    // For the plain file nobody answers anything here. If a question were raised after all, the
    // turn would stay open and the wait for ready below would fail.
    if (c.asked) {
      ASSERT_TRUE(wait_pending(key)) << "written without asking";
      auto pending = detail(key).at("pendingPermissions").as_array();
      ASSERT_EQ(pending.size(), 1u);
      const std::string shown(pending[0].at("detail").as_string());
      EXPECT_NE(shown.find("This file has 2 names (hard links)"), std::string::npos) << shown;
      EXPECT_EQ(json::parse(j8({"approvals", "--json"}).out).as_array().size(), 1u);
      ASSERT_EQ(j8({"approvals", "approve", std::string(pending[0].at("approvalId").as_string())}).status.code, 0);
    }
    ASSERT_TRUE(wait_state(key, "ready"));
    std::ifstream in(path);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "new text");
  }
  std::ifstream outside(root_ / "outside/secret");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(outside), {}), "the person's own");
  // A count of 1 on both sides shows that the name in the folder was given a new file. Writing
  // into the shared file would have left both counts at 2 and changed the outside text as well.
  EXPECT_EQ(stdfs::hard_link_count(root_ / "outside/secret"), 1u);
  EXPECT_EQ(stdfs::hard_link_count(work() / "linked"), 1u);
  // Nothing of the write is left beside the file.
  std::vector<std::string> names;
  // The order of a directory iterator is unspecified, so the names are sorted before they are
  // compared. A leftover temporary file would appear as a third name.
  for (const auto& e : stdfs::directory_iterator(work())) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"linked", "plain"}));
}

// A command of many lines, most of them empty, is shown whole first: its
// line count and the command on one line, before its lines.
TEST_F(AgentSessionsTest, AQuestionAboutAManyLineCommandShowsItWholeFirst) {
  start_daemon();
  const std::string key = start_chat();
  ASSERT_TRUE(wait_state(key, "ready"));
  std::string newlines, shown;
  // Builds the real newlines and their printed form side by side. With 33 newlines the command has
  // 34 lines: "echo start", 32 empty ones and "rm -rf ~".
  for (int i = 0; i < 33; ++i) newlines += '\n', shown += "\\n";
  const std::string command = "echo start" + newlines + "rm -rf ~";
  // The body goes through the JSON library because raw newlines are not allowed inside a JSON
  // string and have to be escaped.
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", json::serialize(json::object{{"text", "ask " + command}}))
                .status,
            200);
  ASSERT_TRUE(wait_pending(key));
  auto table = j8({"approvals"});
  ASSERT_EQ(table.status.code, 0) << table.err;
  const std::string prefix = std::string(14, ' ') + "| ";
  std::vector<std::string> detail_lines;
  for (const auto& l : lines_of(table.out)) {
    // Detail lines in the table are told from other rows by this exact indent and bar. Without the
    // prefix an empty command line becomes an empty string and still counts.
    if (l.rfind(prefix, 0) == 0) detail_lines.push_back(l.substr(prefix.size()));
  }
  ASSERT_FALSE(detail_lines.empty()) << table.out;
  EXPECT_EQ(detail_lines[0], "34 lines: \"echo start" + shown + "rm -rf ~\"") << table.out;
  // One summary line plus the 34 lines of the command makes 35, so none of the empty lines was
  // dropped.
  EXPECT_EQ(detail_lines.size(), 35u) << table.out;
  EXPECT_EQ(detail_lines.back(), "rm -rf ~");
  auto listed = json::parse(j8({"approvals", "--json"}).out).as_array();
  ASSERT_EQ(listed.size(), 1u);
  // The question is answered so that the turn can end. Denying it lets the agent finish without
  // permission for the command.
  ASSERT_EQ(j8({"approvals", "deny", std::string(listed[0].at("id").as_string())}).status.code, 0);
  ASSERT_TRUE(wait_state(key, "ready"));
}

// A daemon killed outright takes its chats' agents and the commands they
// run in terminals with it: they do not wait for their input to close. What
// an agent started of its own the next daemon ends.
TEST_F(AgentSessionsTest, AChatsAgentAndItsTerminalsEndWithADaemonKilledOutright) {
  start_daemon();
  const std::string key = start_chat();
  ASSERT_TRUE(wait_state(key, "ready"));
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"term sleep 1000"})").status, 200);
  ASSERT_TRUE(wait_pending(key));
  auto waiting = json::parse(j8({"approvals", "--json"}).out).as_array();
  ASSERT_EQ(waiting.size(), 1u);
  ASSERT_EQ(j8({"approvals", "approve", std::string(waiting[0].at("id").as_string())}).status.code, 0);
  // The colon matters: the prompt, which begins with "term", is in the journal too, and only the
  // agent's answer has "term:". The same holds for "spawn:" below.
  ASSERT_TRUE(wait_journal("term:"));
  ASSERT_TRUE(wait_state(key, "ready"));
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"spawn"})").status, 200);
  ASSERT_TRUE(wait_journal("spawn:"));
  pid_t agent = 0;
  // Reads the first pid in the list. This is the test's first chat, and the version check leaves
  // no entry, so it belongs to this chat's agent.
  std::ifstream(root_ / "bin/gemini.pids") >> agent;
  ASSERT_GT(agent, 0);
  // Finds a process named exactly "sleep", narrowed by the options given, and returns its pid or 0
  // if there is none. stoi stops at the first newline, so of several matches the first is taken.
  auto sleep_of = [](const std::vector<std::string>& how) {
    std::vector<std::string> argv{"pgrep", "-x"};
    argv.insert(argv.end(), how.begin(), how.end());
    argv.push_back("sleep");
    const auto out = j8::e2e::run(argv, 10s).out;
    return out.empty() ? pid_t(0) : static_cast<pid_t>(std::stoi(out));
  };
  // There are two sleeps to tell apart. The terminal's command is a child of the daemon itself,
  // while the one that the agent started is in the agent's process group, whose id is the agent's
  // pid.
  const pid_t command = sleep_of({"-P", std::to_string(d_->pid())});
  const pid_t own = sleep_of({"-g", std::to_string(agent)});
  ASSERT_GT(command, 0);
  ASSERT_GT(own, 0);
  // SIGKILL cannot be caught, so the daemon runs no cleanup of its own before it is gone.
  d_->stop(SIGKILL);
  // A process that ended but is not yet reaped counts as gone.
  auto alive = [](pid_t pid) {
    // The line reads like "4242 (sleep) S 1 ...". The name in brackets may itself contain a
    // bracket, so the last one is searched for; here it is at index 11 and the state letter is two
    // further on, at 13. Z marks a process that has ended but is not yet reaped.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
  };
  // Up to 250 looks 20 ms apart, about 5 seconds, cut short once both processes are gone.
  for (int i = 0; i < 250 && (alive(command) || alive(agent)); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(command)) << "the terminal's command outlived the daemon";
  EXPECT_FALSE(alive(agent)) << "the agent outlived the daemon";
  // The new daemon gets the same config folder and port. The wait that follows covers a cleanup
  // that is still going on when start_daemon returns.
  start_daemon();
  for (int i = 0; i < 250 && alive(own); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(own)) << "what the agent started outlived the next daemon's start";
}

// One chat is idle and followed by a stream, the other is in the middle of a turn, so the switch
// is tested on both.
TEST_F(AgentSessionsTest, KillSwitchStopsEveryChat) {
  start_daemon();
  const std::string one = start_chat();
  const std::string two = start_chat();
  ASSERT_TRUE(wait_state(one, "ready"));
  ASSERT_TRUE(wait_state(two, "ready"));
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + two + "/prompt", R"({"text":"sleep"})").status, 200);
  const std::string opened = (root_ / "kill-stream-open").string();
  auto stream = std::async(std::launch::async, [&] { return follow(one, "", "", opened); });
  // The follower makes this file once its stream is open. Engaging the switch earlier could refuse
  // the stream instead of closing it. The bound is 1200 looks 25 ms apart, about 30 seconds.
  for (int i = 0; i < 1200 && !stdfs::exists(opened); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_TRUE(stdfs::exists(opened)) << d_->log();

  ASSERT_EQ(curl("POST", "/v1/kill", R"({"engaged":true})").status, 200);
  auto lines = stream.get();
  ASSERT_FALSE(lines.empty());
  // Whether the stream's watch of the switch or the chat's end comes first,
  // the switch is the cause.
  EXPECT_EQ(lines.back(), "CLOSE 4423");
  ASSERT_TRUE(wait_state(one, "closed"));
  ASSERT_TRUE(wait_state(two, "closed"));
  EXPECT_TRUE(d_->wait_for("kill switch engaged: stopping all agent sessions"));
  EXPECT_TRUE(wait_audit("session-killed", 2));
  // The killed records have to agree in all these fields. mode=ask is what a chat has when its
  // start names no mode, and account is a dash since none was given.
  for (const auto& r : audit()) {
    if (j8::e2e::str(r, "decision") != "session-killed") continue;
    EXPECT_EQ(j8::e2e::str(r, "method"), "SESSION");
    EXPECT_EQ(j8::e2e::str(r, "scope"), "agents");
    EXPECT_EQ(j8::e2e::str(r, "result"),
              "provider=gemini folder=" + stdfs::canonical(work()).string() + " mode=ask account=-");
  }
  // New work is refused while engaged; stopping and deleting are not.
  EXPECT_EQ(curl("POST", "/v1/acp/sessions", R"({"provider":"gemini","cwd":")" + work().string() + "\"}").status, 423);
  // This chat is already closed by the switch, so the answer also shows that closing a closed chat
  // succeeds.
  EXPECT_EQ(curl("POST", "/v1/acp/sessions/" + one + "/close").status, 200);
  EXPECT_EQ(curl("DELETE", "/v1/acp/sessions/" + one).status, 200);
  // The switch is released last, and a new start shows that it leaves no lasting block behind.
  ASSERT_EQ(curl("POST", "/v1/kill", R"({"engaged":false})").status, 200);
  EXPECT_EQ(curl("POST", "/v1/acp/sessions", R"({"provider":"gemini","cwd":")" + work().string() + "\"}").status, 201);
}

// A conversation of the import index is continued only where its agent can
// run: a Claude Code transcript on a machine without Claude Code is
// refused with the index's own note; its subagent's transcript points to
// the parent.
TEST_F(AgentSessionsTest, ImportedConversationsAreCheckedBeforeAnythingStarts) {
  const std::string main_id = "11111111-2222-4333-8444-555555555555";
  // The daemon's HOME is root_ / "user", so this is the folder in which it finds Claude Code's
  // transcripts.
  const stdfs::path project = root_ / "user/.claude/projects/-work";
  stdfs::create_directories(project / main_id / "subagents");
  // Returns two journal lines, a user message and an answer, both with the id and the first also
  // with the folder. side only sets isSidechain, which marks the subagent's copy.
  auto line = [&](bool side) {
    return R"({"type":"user","sessionId":")" + main_id + R"(","cwd":")" + work().string() +
           R"(","timestamp":"2026-01-03T09:00:00.000Z","entrypoint":"cli","version":"2.1.0","isSidechain":)" +
           (side ? "true" : "false") + R"(,"message":{"role":"user","content":"Fix the login bug"}})" "\n" +
           R"({"type":"assistant","sessionId":")" + main_id +
           R"(","timestamp":"2026-01-03T09:00:05.000Z","message":{"model":"m","content":[{"type":"text","text":"Done."}]}})" "\n";
  };
  std::ofstream(project / (main_id + ".jsonl")) << line(false);
  // The subagent's transcript carries the same sessionId as its parent. What sets it apart is its
  // place under the parent's folder, the sidechain mark and the meta file beside it.
  std::ofstream(project / main_id / "subagents/agent-a1.jsonl") << line(true);
  std::ofstream(project / main_id / "subagents/agent-a1.meta.json") << R"({"agentType":"Explore"})";
  start_daemon();
  std::string parent, child;
  // The list may be incomplete at first, so it is asked for until both conversations have
  // appeared, for up to 400 rounds 50 ms apart.
  for (int i = 0; i < 400 && (parent.empty() || child.empty()); ++i) {
    auto a = curl("GET", "/v1/import/threads?include=subagents");
    if (a.status == 200) {
      // The parsed value needs a name of its own: the loop below refers into it, and a temporary
      // could be destroyed before the loop runs.
      json::value list = json::parse(a.body);
      for (const auto& t : list.at("threads").as_array()) {
        // A null parentId marks the conversation that stands alone; the one with a parent is the
        // subagent's. The choice below picks which of the two variables is assigned.
        std::string id(t.at("id").as_string());
        (t.at("parentId").is_null() ? parent : child) = id;
      }
    }
    if (parent.empty() || child.empty()) std::this_thread::sleep_for(50ms);
  }
  ASSERT_FALSE(parent.empty());
  ASSERT_FALSE(child.empty());
  // Only the conversation's id is sent, with neither provider nor folder, so the daemon has to
  // take both from its index.
  auto start = [&](const std::string& id) {
    json::object b{{"resume", json::object{{"threadId", id}}}};
    return curl("POST", "/v1/acp/sessions", json::serialize(b));
  };
  auto refused = start(parent);
  EXPECT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("cannot be started on"), std::string::npos) << refused.body;
  auto sub = start(child);
  EXPECT_EQ(sub.status, 400) << sub.body;
  EXPECT_NE(sub.body.find("Subagent transcript: continue the parent conversation."), std::string::npos) << sub.body;
  EXPECT_EQ(curl("GET", "/v1/acp/sessions").body, "[]");
}

// The real Gemini CLI, signed out and offline: the chat starts, the agent
// asks for a sign-in the person has to make, and the chat says so.
TEST_F(AgentSessionsTest, RealGeminiCliSignedOut) {
  stdfs::remove(root_ / "bin/gemini");
  start_daemon((peers() / "bin").string());
  const std::string key = start_chat();
  ASSERT_FALSE(key.empty());
  bool ended = false;
  for (int i = 0; i < 1200 && !ended; ++i) {
    auto d = detail(key);
    // Either outcome ends the wait: the chat may have closed itself or may have become ready. Up
    // to 1200 looks 50 ms apart allow about a minute for the real program to start.
    ended = d.contains("state") && (d.at("state") == "closed" || d.at("state") == "ready");
    if (!ended) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(ended) << json::serialize(detail(key));
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/close").status, 200);
  ASSERT_TRUE(wait_state(key, "closed"));
  auto events = events_of(follow(key));
  EXPECT_TRUE(has_event(events, "status", "state", "starting"));
  EXPECT_TRUE(has_event(events, "status", "state", "closed"));
}

// The real Claude Code, signed out and offline, started by the daemon: the
// first turn ends in an error that says how to sign in.
TEST_F(AgentSessionsTest, RealClaudeCodeSignedOut) {
  const stdfs::path claude = peers() / "claude-2.1.349/bin";
  ASSERT_TRUE(stdfs::exists(claude / "claude")) << "Claude Code is missing: bash scripts/install-deps --test";
  start_daemon(claude.string());
  // start_chat names gemini as the provider, so the other agents are started with a request of
  // their own.
  auto a = curl("POST", "/v1/acp/sessions", R"({"provider":"claude","cwd":")" + work().string() + "\"}");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string key(json::parse(a.body).at("key").as_string());
  ASSERT_TRUE(wait_state(key, "ready")) << json::serialize(detail(key));
  EXPECT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"hi"})").status, 200);
  // The turn's end is in the chat's journal before the stream is read.
  EXPECT_TRUE(wait_journal(R"("t":"turn_end")"));
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/close").status, 200);
  ASSERT_TRUE(wait_state(key, "closed"));
  auto events = events_of(follow(key));
  bool ended = has_event(events, "turn_end", "stopReason", "error");
  ASSERT_TRUE(ended) << json::serialize(detail(key));
  bool hint = false;
  for (const auto& e : events) {
    const auto& ev = e.at("event").as_object();
    if (ev.at("t") != "error") continue;
    // Only the start of the message is compared, and one such event among all errors is enough.
    hint = hint || std::string(ev.at("message").as_string()).starts_with("Not logged in");
  }
  EXPECT_TRUE(hint);
}

// The real Codex app server, signed out and offline, started by the daemon:
// a turn keeps retrying until the person cancels it, and ends cancelled.
TEST_F(AgentSessionsTest, RealCodexAppServerSignedOut) {
  const stdfs::path codex = peers() / "codex-0.177.3/bin";
  ASSERT_TRUE(stdfs::exists(codex / "codex")) << "Codex is missing: bash scripts/install-deps --test";
  start_daemon(codex.string());
  auto a = curl("POST", "/v1/acp/sessions", R"({"provider":"codex","cwd":")" + work().string() + "\"}");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string key(json::parse(a.body).at("key").as_string());
  ASSERT_TRUE(wait_state(key, "ready")) << json::serialize(detail(key));
  EXPECT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"hi"})").status, 200);
  // The cancel must not overtake the prompt: once the user event is in the journal there is a turn
  // to cancel.
  ASSERT_TRUE(wait_journal(R"("t":"user")") || wait_state(key, "busy")) << json::serialize(detail(key));
  // One cancel, which waits for the turn's id if Codex has not given it yet.
  EXPECT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/cancel").status, 200);
  EXPECT_TRUE(wait_journal(R"("t":"turn_end")"));
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/close").status, 200);
  ASSERT_TRUE(wait_state(key, "closed"));
  auto events = events_of(follow(key));
  // Gathers the events as text for the failure message, since this outcome depends on the timing
  // of a real program.
  std::string seen;
  for (const auto& e : events) seen += json::serialize(e) + "\n";
  EXPECT_TRUE(has_event(events, "turn_end", "stopReason", "cancelled")) << seen << d_->log();
}

// A chat started with J8's own tools offers their MCP server to the agent:
// the ACP agent finds it in "session/new", and the real Codex app server
// gets it as configuration overrides (a wrapper first on PATH notes the
// arguments) and still opens its thread.
TEST_F(AgentSessionsTest, OwnToolsReachEveryDriverThatTakesThem) {
  const stdfs::path codex = peers() / "codex-0.177.3/bin";
  ASSERT_TRUE(stdfs::exists(codex / "codex")) << "Codex is missing: bash scripts/install-deps --test";
  // The wrapper writes its arguments to wrap/codex.args, one on each line, but only when the first
  // is app-server. The redirection belongs to printf alone, so other calls neither create the file
  // nor overwrite it. Then it execs the real program with the same arguments.
  j8::e2e::write_script(root_ / "wrap", "codex",
                        "[ \"$1\" = app-server ] && printf '%s\\n' \"$@\" > \"$0.args\"\n"
                        "exec '" + (codex / "codex").string() + "' \"$@\"\n");
  start_daemon((root_ / "wrap").string());
  // The agents are given the program's resolved path, so the expected text needs it in the same
  // form.
  const std::string self = stdfs::canonical(J8_PROGRAM).string();

  const std::string key = start_chat(R"(,"j8Tools":true)");
  ASSERT_TRUE(wait_state(key, "ready"));
  EXPECT_EQ(detail(key).at("j8Tools"), true);
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/prompt", R"({"text":"mcp"})").status, 200);
  ASSERT_TRUE(wait_journal("mcp:"));
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + key + "/close").status, 200);
  // The comparison is on serialized text, so the order of the members counts: name, command, args,
  // env. A Boost.JSON object keeps the order in which they were added.
  json::array offered{json::object{{"name", "j8"}, {"command", self}, {"args", json::array{"mcp"}}, {"env", json::array{}}}};
  EXPECT_TRUE(has_event(events_of(follow(key)), "text", "text", "mcp:" + json::serialize(offered)));

  auto a = curl("POST", "/v1/acp/sessions", R"({"provider":"codex","j8Tools":true,"cwd":")" + work().string() + "\"}");
  ASSERT_EQ(a.status, 201) << a.body;
  const std::string codex_key(json::parse(a.body).at("key").as_string());
  ASSERT_TRUE(wait_state(codex_key, "ready")) << json::serialize(detail(codex_key));
  // The wrapper writes the file before it execs Codex, so it is complete by the time the chat is
  // ready.
  std::ifstream noted(root_ / "wrap/codex.args");
  std::vector<std::string> args;
  for (std::string line; std::getline(noted, line);) args.push_back(line);
  // The values are written as JSON, with quotes, as in mcp_servers.j8.args=["mcp"], and each one
  // follows its own -c.
  const std::vector<std::string> tools{"-c", "mcp_servers.j8.command=" + json::serialize(json::value(self)), "-c",
                                       R"(mcp_servers.j8.args=["mcp"])"};
  // search looks for the four arguments as one unbroken run and returns args.end() if there is
  // none. Whatever stands before or after them does not matter.
  EXPECT_NE(std::search(args.begin(), args.end(), tools.begin(), tools.end()), args.end())
      << json::serialize(json::value_from(args));
  ASSERT_EQ(curl("POST", "/v1/acp/sessions/" + codex_key + "/close").status, 200);
  ASSERT_TRUE(wait_state(codex_key, "closed"));
}

}  // namespace

namespace {

// An agent that never answers "initialize" ends its chat with the driver's
// text once the limit (shortened here) has passed, and is ended with it.
TEST_F(AgentSessionsTest, AnAgentThatNeverAnswersEndsItsChat) {
  // Replaces the script from SetUp. It still answers --version, so discovery accepts it, and it
  // still notes its pid, which sleep keeps through exec.
  j8::e2e::write_script(root_ / "bin", "gemini",
                        "case \"$1\" in --version) echo 0.72.0; exit 0;; esac\n"
                        "echo $$ >> \"$0.pids\"\n"
                        "exec sleep 300\n");
  // Has to be set before start_daemon, which copies these values into the daemon's environment.
  daemon_env_["J8_TEST_AGENT_INIT_S"] = "2";
  start_daemon();
  const std::string key = start_chat();
  ASSERT_FALSE(key.empty());
  // Nobody closes this chat, so reaching closed is the daemon's own doing.
  ASSERT_TRUE(wait_state(key, "closed")) << json::serialize(detail(key)) << d_->log();
  auto events = events_of(follow(key));
  bool told = false;
  for (const auto& e : events) {
    const auto& ev = e.at("event").as_object();
    if (ev.at("t") != "error") continue;
    told = told || std::string(ev.at("message").as_string()).find("did not answer \"initialize\"") != std::string::npos;
  }
  EXPECT_TRUE(told) << json::serialize(detail(key));
  std::ifstream pids(root_ / "bin/gemini.pids");
  std::vector<pid_t> started;
  for (pid_t p; pids >> p;) started.push_back(p);
  ASSERT_FALSE(started.empty());
  // The sleep would run for 300 seconds, so an end within 30 means that it was stopped and did not
  // simply run out.
  for (pid_t p : started) {
    EXPECT_TRUE(j8::e2e::ends_within(p, 30s)) << "the agent " << p << " outlived its chat";
  }
}

}  // namespace

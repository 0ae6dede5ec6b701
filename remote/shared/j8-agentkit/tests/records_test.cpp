#include <fstream>
#include <functional>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "remote/shared/j8-agentkit/tests/helpers.hpp"
#include "remote/shared/j8-agentkit/src/discover/catalogue.hpp"
#include "remote/shared/j8-agentkit/src/discover/signin.hpp"
#include "remote/shared/j8-agentkit/src/records/claude.hpp"
#include "remote/shared/j8-agentkit/src/records/codex.hpp"
#include "remote/shared/j8-agentkit/src/readers/transcripts.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace k = j8::agentkit;

namespace {

std::string nested(int levels, std::string_view inner = "1") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// Whether each reader takes or refuses a text.
struct Case {
  const char* reader;
  std::string text;
  bool reads;
};

const std::map<std::string, std::function<void(std::string_view)>>& readers() {
  static const std::map<std::string, std::function<void(std::string_view)>> r{
      {"live", [](std::string_view t) { (void)k::read_live_session(t); }},
      {"desktop", [](std::string_view t) { (void)k::read_desktop_session(t); }},
      {"claude_auth", [](std::string_view t) { (void)k::read_claude_auth_answer(t); }},
      {"pi_auth", [](std::string_view t) { (void)k::read_pi_auth_answer(t); }},
      {"settings", [](std::string_view t) { (void)k::read_claude_settings_names(t); }},
      {"blocks", [](std::string_view t) { (void)k::read_content_blocks(t); }},
      {"transcript", [](std::string_view t) { (void)k::read_transcript_line(t); }},
      {"submeta", [](std::string_view t) { (void)k::read_subagent_meta(t); }},
      {"title", [](std::string_view t) { (void)k::read_custom_title(t); }},
      {"usage_line", [](std::string_view t) { (void)k::read_usage_line(t); }},
      {"mcp_view", [](std::string_view t) { (void)k::read_claude_mcp_view(t); }},
      {"projects_view", [](std::string_view t) { (void)k::read_claude_projects_view(t); }},
      {"history", [](std::string_view t) { (void)k::read_history_line(t); }},
      {"payload", [](std::string_view t) { (void)k::read_codex_payload(t); }},
      {"imports", [](std::string_view t) { (void)k::parse_codex_import_records(t); }},
      {"state", [](std::string_view t) { (void)k::codex_state_from_value(boost::json::parse(t)); }},
  };
  return r;
}

const std::string kState =
    R"("model":"m","speed":"fast","session_id":"s","saw_meta":true,"suppressing_fork_copies":false,"fork_anchor_ms":)";

const Case kCases[] = {
    // Live sessions: pid required, unsigned 32 bits, integers only.
    {"live", R"({"pid":4242})", true},
    {"live", R"({"pid":0})", true},
    {"live", R"({"pid":4294967295})", true},
    {"live", R"({"pid":4294967296})", false},
    {"live", R"({"pid":-1})", false},
    {"live", R"({"pid":42.0})", false},
    {"live", R"({"pid":"42"})", false},
    {"live", R"({"pid":null})", false},
    {"live", R"({"sessionId":"s"})", false},
    {"live", R"({"pid":1,"pid":1})", false},
    {"live", R"({"pid":1,"x":{"a":[1,{"b":null}]},"session_id":3})", true},
    {"live", "{\"pid\":1}\n", true},
    {"live", R"({"pid":1} x)", false},
    {"live", "\xEF\xBB\xBF{\"pid\":1}", false},
    {"live", R"([1,"s","/w","busy",5])", true},
    {"live", R"([1,"s","/w","busy"])", false},
    {"live", R"([1,"s","/w","busy",5,6])", false},
    {"live", "{\"pid\":1,\"startedAt\":" + nested(126) + "}", true},
    {"live", "{\"pid\":1,\"startedAt\":" + nested(127) + "}", false},
    {"live", "{\"pid\":1,\"skip\":" + nested(1000) + "}", true},
    // Desktop sessions.
    {"desktop", "{}", true},
    {"desktop", R"({"sessionId":"s","isArchived":null})", false},
    {"desktop", R"({"isArchived":"true"})", false},
    {"desktop", R"({"title":5})", false},
    {"desktop", R"([null,null,null,null,null,null,null,false,1,"t"])", true},
    {"desktop", R"([null,null,null,null,null,null,null,false,1])", false},
    {"desktop", " \n\t", false},
    {"desktop", "", false},
    {"desktop", R"({"x":[[[]]]} )", true},
    {"desktop", R"({"title":"a","title":"a"})", false},
    // Sign-in answers.
    {"claude_auth", "{}", true},
    {"claude_auth", R"({"loggedIn":null})", true},
    {"claude_auth", R"({"loggedIn":"true"})", false},
    {"claude_auth", R"({"loggedIn":1})", false},
    {"claude_auth", R"({"email":"a","email":"b"})", false},
    {"claude_auth", R"({"loggedIn":false}{"loggedIn":true})", false},
    {"claude_auth", R"({"loggedIn":true,"extra":{"deep":[1,2]}})", true},
    {"claude_auth", R"([true,"a","b","c","d","e","f"])", true},
    {"claude_auth", R"([true])", false},
    {"pi_auth", R"({"status":"ready","more":[1]})", true},
    {"pi_auth", "{}", false},
    {"pi_auth", R"({"status":null})", false},
    {"pi_auth", R"({"status":1})", false},
    // Settings names: values never looked at; the three must be objects.
    {"settings", "{}", true},
    {"settings", R"({"env":null})", false},
    {"settings", R"({"hooks":[]})", false},
    {"settings", R"({"hooks":{},"hooks":{}})", false},
    {"settings", R"({"other":{"x":1},"hooks":{"a":[{"x":)" + nested(500) + "}]}}", true},
    {"settings", R"([{"a":1},{"b":2},{"c":3}])", true},
    {"settings", R"([{},{},{},{}])", false},
    // Content blocks.
    {"blocks", "[]", true},
    {"blocks", R"([{"type":"text","text":"hi"},"s"])", false},
    {"blocks", R"([{"text":1,"text":2}])", false},
    {"blocks", R"([{"type":1}])", false},
    {"blocks", R"([["text","x"]])", true},
    {"blocks", R"([["text","x",3]])", false},
    {"blocks", R"([{"type":"x","big":)" + nested(400) + "}]", true},
    // Transcript lines (import reading).
    {"transcript", "{}", true},
    {"transcript", R"({"isSidechain":null})", true},
    {"transcript", R"({"isSidechain":"true"})", false},
    {"transcript", R"({"type":"user","type":"user"})", false},
    {"transcript", R"({"message":"hi"})", false},
    {"transcript", R"({"message":{"content":[1,}})", false},
    {"transcript", R"({} {})", false},
    {"transcript", R"(["user"])", false},
    {"transcript", R"({"type":"summary","summary":"s","leafUuid":"u"})", true},
    {"title", "{}", true},
    {"title", R"({"customTitle":3})", false},
    {"submeta", R"({"agentType":"a","description":"d","model":"m","x":[]})", true},
    // Usage lines.
    {"usage_line", R"({"costUSD":"0.03"})", false},
    {"usage_line", R"({"requestId":"a","requestId":"b"})", false},
    {"usage_line", R"({"isSidechain":true})", true},
    {"usage_line", R"({"message":{"usage":{"iterations":[null]}}})", false},
    {"usage_line", R"({"message":{"usage":{"speed":5}}})", false},
    {"usage_line", R"({"message":{"usage":[]}})", false},
    {"usage_line", R"({"message":{"usage":{"output_tokens":40.0}}})", false},
    {"usage_line", R"({"message":{"usage":{"output_tokens":-1}}})", false},
    {"usage_line", R"({"message":{"usage":{"cache_creation":{"ephemeral_5m_input_tokens":1,"ephemeral_5m_input_tokens":1}}}})", false},
    {"usage_line", R"({"message":{"usage":{"cache_creation":[1,2,3]}}})", false},
    {"usage_line", R"({"message":{"usage":{"cache_creation":"x"}}})", false},
    {"usage_line", R"({"message":{"usage":{"cache_creation":[1]}}})", true},
    // .claude.json.
    {"mcp_view", R"({"mcpServers":null})", false},
    {"mcp_view", R"({"projects":{"/p":null}})", false},
    {"projects_view", R"({"projects":{"/p":null}})", true},
    {"mcp_view", R"({"mcpServers":{},"mcpServers":{}})", false},
    {"projects_view", R"({"githubRepoPaths":{"o/r":"/p"}})", false},
    {"projects_view", R"({"githubRepoPaths":{"o/r":[1]}})", false},
    {"projects_view", R"({"projects":null})", false},
    {"history", R"({"project":null})", true},
    {"history", R"({"project":42})", false},
    {"history", R"(["/p",1700000000])", true},
    {"history", R"(["/p"])", false},
    // Codex payloads.
    {"payload", R"({"type":"token_count","info":null})", true},
    {"payload", R"({"info":{"last_token_usage":{"input_tokens":-1}}})", false},
    {"payload", R"({"info":{"total_token_usage":{"input_tokens":7.0}}})", false},
    {"payload", R"({"info":{"total_token_usage":{"output_tokens":12.5}}})", false},
    {"payload", R"({"info":{"total_token_usage":{"output_tokens":"3"}}})", false},
    {"payload", R"({"info":"x"})", false},
    {"payload", R"({"cwd":5})", false},
    {"payload", R"({"id":"a","id":"b"})", false},
    {"payload", R"("text")", false},
    {"payload", R"({"source":7})", true},
    {"payload", R"(["t","i"])", true},
    {"payload", R"([null,null,null,null,null,null,null,null,null,null])", false},
    // Codex imports file.
    {"imports", "{}", true},
    {"imports", R"({"records":null})", false},
    {"imports", R"({"records":[{"source_path":"a","imported_thread_id":1}]})", false},
    {"imports", R"({"records":[],"records":[]})", false},
    {"imports", R"([[["a","t"]]])", true},
    {"imports", R"([[["a"]]])", false},
    // Codex scan state.
    {"state", "{" + kState + "0}", true},
    {"state", "{" + kState + "-5}", true},
    {"state", "{" + kState + "1.5}", false},
    {"state", R"({"model":"m","session_id":"s","saw_meta":true,"suppressing_fork_copies":false,"fork_anchor_ms":0})", false},
    {"state", "{" + kState + R"(0,"prev_total":[1,2,3,4,5]})", true},
    {"state", "{" + kState + R"(0,"prev_total":[1,2,3,4]})", false},
    {"state", "{" + kState + R"(0,"prev_total":[1,2,3,4,5.0]})", false},
    {"state", "{" + kState + R"(0,"prev_total":[1,2,3,4,5,6]})", false},
    {"state", "{" + kState + R"(0,"version":3})", true},
    {"state", R"({"model":"m","speed":"Fast","session_id":"s","saw_meta":true,"suppressing_fork_copies":false,"fork_anchor_ms":0})", false},
    {"state", R"({"model":null,"speed":"fast","session_id":"s","saw_meta":true,"suppressing_fork_copies":false,"fork_anchor_ms":0})", false},
    {"state", R"(["m","flex","s",null,null,true,false,0,null])", true},
    {"state", R"(["m","flex","s",null,null,true,false,0])", false},
};

}  // namespace

TEST(AgentRecords, EachReaderTakesOrRefusesWhole) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.reader) + ": " + c.text.substr(0, 120));
    const auto& read = readers().at(c.reader);
    if (c.reads) {
      EXPECT_NO_THROW(read(c.text));
    } else {
      EXPECT_THROW(read(c.text), j8::json::ReadError);
    }
  }
}

TEST(AgentRecords, LiveAndDesktopValuesKeptAsWritten) {
  auto live = k::read_live_session(R"({"pid":4242,"sessionId":null,"startedAt":null})");
  EXPECT_EQ(live.pid, 4242u);
  EXPECT_FALSE(live.session_id);
  EXPECT_FALSE(live.started_at);
  auto timed = k::read_live_session(R"({"pid":1,"startedAt":"2025-01-02T03:04:05Z","status":""})");
  EXPECT_EQ(timed.started_at->as_string(), "2025-01-02T03:04:05Z");
  EXPECT_EQ(timed.status, "");

  auto d = k::read_desktop_session(R"({"createdAt":1700000000123,"lastActivityAt":"2025-01-02T03:04:05Z"})");
  EXPECT_FALSE(d.is_archived);
  EXPECT_EQ(d.created_at->as_int64(), 1700000000123);
  EXPECT_EQ(d.last_activity_at->as_string(), "2025-01-02T03:04:05Z");
}

TEST(AgentRecords, ReadJsonFileTurnsRecordFailuresIntoInvalidData) {
  k::testing::TempDir dir;
  k::SafeReadSettings settings;
  settings.budget = 16;
  auto write = [&](const std::string& name, const std::string& text) {
    auto p = dir.path() / name;
    std::ofstream(p) << text;
    return p;
  };
  EXPECT_EQ(k::read_json_file(settings, write("ok.json", "{\"pid\":7} \n"), k::read_live_session).pid, 7u);
  try {
    (void)k::read_json_file(settings, write("bad.json", "{\"pid\":7}x"), k::read_live_session);
    FAIL();
  } catch (const k::SafeReadError& e) {
    EXPECT_EQ(e.kind(), k::SafeReadError::Kind::io);
    EXPECT_STREQ(e.what(), "io: invalid data");
  }
  try {
    (void)k::read_json_file(settings, write("big.json", std::string(17, ' ')), k::read_live_session);
    FAIL();
  } catch (const k::SafeReadError& e) {
    EXPECT_EQ(e.kind(), k::SafeReadError::Kind::over_budget);
  }
}

TEST(AgentRecords, SettingsNamesAreSortedAndOnce) {
  auto s = k::read_claude_settings_names(
      R"({"env":{"B_VAR":"1","A_VAR":"2","B_VAR":"3"},"enabledPlugins":{"p@m":false},"hooks":{"Stop":[{}],"PreToolUse":[]}})");
  EXPECT_EQ(s.env.names, (std::vector<std::string>{"A_VAR", "B_VAR"}));
  EXPECT_EQ(s.enabled_plugins.names, (std::vector<std::string>{"p@m"}));
  EXPECT_EQ(s.hooks.names, (std::vector<std::string>{"PreToolUse", "Stop"}));
}

TEST(AgentRecords, UsageCountersStandBesideTheUsagesOwnMembers) {
  auto line = k::read_usage_line(
      R"({"costUSD":1,"message":{"id":"m1","content":[{"type":"x"}],"usage":{"input_tokens":12,"output_tokens":40,)"
      R"("cache_read_input_tokens":3000,"service_tier":"standard","speed":"fast","cache_creation":)"
      R"({"ephemeral_5m_input_tokens":100,"ephemeral_1h_input_tokens":0,"other":5},)"
      R"("iterations":[{"type":"advisor_message","model":"m","input_tokens":1}]}}})");
  EXPECT_EQ(line.cost_usd, 1.0);
  const auto& u = *line.message->value.usage;
  EXPECT_EQ(u.speed, "fast");
  EXPECT_EQ(u.counters.input_tokens, 12u);
  EXPECT_EQ(u.counters.output_tokens, 40u);
  EXPECT_EQ(u.counters.cache_read_input_tokens, 3000u);
  EXPECT_FALSE(u.counters.cache_creation_input_tokens);
  EXPECT_EQ(u.counters.cache_creation, (k::CacheCreation{100, 0}));
  ASSERT_EQ(u.iterations->size(), 1u);
  EXPECT_EQ((*u.iterations)[0].type, "advisor_message");
  EXPECT_EQ((*u.iterations)[0].counters.input_tokens, 1u);

  EXPECT_EQ(k::read_usage_line(R"({"costUSD":0.03})").cost_usd, 0.03);
  EXPECT_TRUE(k::read_usage_line(R"({"message":{"usage":{"iterations":[]}}})").message->value.usage->iterations->empty());
  EXPECT_FALSE(k::read_usage_line(R"({"message":{"usage":null}})").message->value.usage);
}

TEST(AgentRecords, ContentIsKeptAsItsJsonText) {
  auto line = k::read_transcript_line(R"({"type":"user","message":{"content":"hi"}})");
  EXPECT_EQ(line.type, "user");
  EXPECT_FALSE(line.session_id);
  EXPECT_EQ(line.message->value.content->text, "\"hi\"");
  auto spaced = k::read_transcript_line(R"({"message":{"content":[ {"type" : "text"} ] }})");
  EXPECT_EQ(spaced.message->value.content->text, R"([ {"type" : "text"} ])");

  std::string content = R"([{"type":"text","text":"a\nb"},{"type":"image","text":null},{"text":{"x": 1}}])";
  auto blocks = k::read_content_blocks(content);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, "text");
  EXPECT_EQ(blocks[0].text->text, R"("a\nb")");
  EXPECT_FALSE(blocks[1].text);
  EXPECT_EQ(blocks[2].text->text, R"({"x": 1})");
}

// The blocks a transcript line's content array gives in the line's own
// pass are those read_content_blocks reads from the content's text; an
// array they do not read as plain blocks is left to it.
TEST(AgentRecords, ContentBlocksReadWithTheLine) {
  struct Case {
    std::string_view content;
    bool plain;
  } cases[] = {
      {R"([{"type":"text","text":"hi"}])", true},
      {R"([{"type":"text","text":"a\nb"},{"type":"image","text":null},{"text":{"x": 1}}])", true},
      {R"([ {"type" : null , "text" : " " } , {} ])", true},
      {R"([])", true},
      {R"([{"ty\u0070e":"te\"xt","text":"x","other":[1,{"type":2}]}])", true},
      {R"([{"type":"text","text":"x","type":"text"}])", false},
      {R"([{"text":"a","text":"b"}])", false},
      {R"([{"type":5,"text":"x"}])", false},
      {R"([{"type":"text","text":"x"},"text"])", false},
      {R"([["text","\"x\""]])", false},
      {R"([{"type":"text","text":"x"},null])", false},
  };
  for (const auto& c : cases) {
    std::string line = R"({"type":"assistant","message":{"content":)" + std::string(c.content) + "}}";
    auto read = k::read_transcript_line(line);
    ASSERT_TRUE(read.message && read.message->value.content) << c.content;
    const auto& content = *read.message->value.content;
    EXPECT_EQ(content.text, c.content);
    EXPECT_EQ(content.blocks_read, c.plain) << c.content;
    std::optional<std::vector<k::ContentBlock>> alone;
    try {
      alone = k::read_content_blocks(c.content);
    } catch (const j8::json::ReadError&) {
    }
    if (!c.plain) {
      EXPECT_TRUE(content.blocks.empty()) << c.content;
      continue;
    }
    ASSERT_TRUE(alone) << c.content;
    ASSERT_EQ(content.blocks.size(), alone->size()) << c.content;
    for (std::size_t i = 0; i < alone->size(); ++i) {
      EXPECT_EQ(content.blocks[i].type, (*alone)[i].type) << c.content << " block " << i;
      EXPECT_EQ(content.blocks[i].text, (*alone)[i].text) << c.content << " block " << i;
    }
  }
  // A syntax fault inside a block still refuses the whole line.
  EXPECT_THROW(k::read_transcript_line(R"({"message":{"content":[{"type":"text","text":nul}]}})"), j8::json::ReadError);
  EXPECT_THROW(k::read_transcript_line(R"({"message":{"content":[{"type":"text",}]}})"), j8::json::ReadError);
}

// A transcript line's texts point into the line where they hold no escape
// and are their own decoded copies where they do; both must give the
// decoded text, also once the line's record has been moved.
TEST(AgentRecords, TranscriptTextsDecodedOnceViewedOrOwned) {
  const struct {
    std::string_view json;  // the string literal, quotes included
    std::string_view text;
  } cases[] = {
      {R"("user")", "user"},
      {R"("us\u0065r")", "user"},
      {R"("")", ""},
      {R"("a\"b")", "a\"b"},
      {R"("/w/project-with-a-long-name-past-small-strings")", "/w/project-with-a-long-name-past-small-strings"},
      {R"("/w/project-with-a-long-name\/past-small-strings")", "/w/project-with-a-long-name/past-small-strings"},
      {R"("\u00e9t\u00e9")", "\xc3\xa9t\xc3\xa9"},
  };
  for (const auto& c : cases) {
    std::string v(c.json);
    std::string line = R"({"type":)" + v + R"(,"sessionId":)" + v + R"(,"timestamp":)" + v + R"(,"cwd":)" + v +
                       R"(,"gitBranch":)" + v + R"(,"version":)" + v + R"(,"entrypoint":)" + v + R"(,"aiTitle":)" + v +
                       R"(,"customTitle":)" + v + R"(,"summary":)" + v + R"(,"message":{"model":)" + v + "}}";
    auto read = k::read_transcript_line(line);
    k::TranscriptLine moved = std::move(read);
    for (const auto* t : {&moved.type, &moved.session_id, &moved.timestamp, &moved.cwd, &moved.git_branch,
                          &moved.version, &moved.entrypoint, &moved.ai_title, &moved.custom_title, &moved.summary,
                          &moved.message->value.model}) {
      ASSERT_TRUE(*t) << c.json;
      EXPECT_EQ((*t)->view(), c.text) << c.json;
    }
  }
  EXPECT_FALSE(k::read_transcript_line(R"({"type":null})").type);
  EXPECT_THROW(k::read_transcript_line(R"({"type":5})"), j8::json::ReadError);
  EXPECT_THROW(k::read_transcript_line(R"({"type":"a","type":"b"})"), j8::json::ReadError);
}

TEST(AgentRecords, ClaudeJsonViews) {
  auto mcp = k::read_claude_mcp_view(
      R"({"mcpServers":{"b":{},"a":1,"a":{"command":"x"},"t":"text"},"projects":{"/p":{"mcpServers":{"s":{}},"x":[1]}}})");
  std::vector<std::string> names;
  for (const auto& [n, v] : mcp.mcp_servers) names.push_back(n);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "t"}));
  EXPECT_TRUE(mcp.mcp_servers.at("a").is_object());
  EXPECT_EQ(mcp.projects.at("/p").mcp_servers.size(), 1u);

  auto projects = k::read_claude_projects_view(R"({"projects":{"/b":{},"/a":null,"/b":1},"githubRepoPaths":{"o/r":["/x","/x","/y"]}})");
  EXPECT_EQ(projects.projects.names, (std::vector<std::string>{"/a", "/b"}));
  EXPECT_EQ(projects.github_repo_paths.at("o/r"), (std::vector<std::string>{"/x", "/x", "/y"}));

  auto h = k::read_history_line(R"({"project":"/p","timestamp":1700000000123,"pastedContents":{"a":1}})");
  EXPECT_EQ(h.project, "/p");
  EXPECT_EQ(k::record_timestamp_ms(*h.timestamp), 1700000000123);
  auto seconds = k::read_history_line(R"(["/p",1700000000])");
  EXPECT_EQ(k::record_timestamp_ms(*seconds.timestamp), 1700000000000);
}

TEST(AgentRecords, SignInAnswersThroughTheStrictReader) {
  EXPECT_EQ(k::parse_pi_auth(R"({"status":"ready","x":{}})").kind, k::SignInStatus::Kind::signed_in);
  EXPECT_EQ(k::parse_pi_auth(R"({"status":"Ready"})").kind, k::SignInStatus::Kind::signed_out);
  EXPECT_EQ(k::parse_pi_auth(R"({"status":"ready "})").kind, k::SignInStatus::Kind::signed_out);
  EXPECT_EQ(k::parse_pi_auth(R"({})").reason, "unrecognized `pi auth check` output");
  EXPECT_EQ(k::parse_claude_auth_status(R"({"loggedIn":true,"email":"a","email":"b"})", true).reason,
            "claude auth status did not print JSON");
  auto in = k::parse_claude_auth_status(" {\"loggedIn\":true,\"authMethod\":\"claude.ai\",\"email\":\"a@b\"}\n", true);
  EXPECT_EQ(in.kind, k::SignInStatus::Kind::signed_in);
  EXPECT_EQ(in.identity, "a@b");
}

TEST(AgentRecords, CodexPayloadAndState) {
  auto p = k::read_codex_payload(
      R"({"type":"token_count","source":{"a":1},"thread_settings":{"service_tier":"flex","x":[1]},)"
      R"("info":{"total_token_usage":{"input_tokens":10,"output_tokens":3}}})");
  EXPECT_EQ(p.thread_settings->service_tier, "flex");
  EXPECT_TRUE(p.source->is_object());
  EXPECT_EQ(p.info->total_token_usage, (k::CodexCounters{10, std::nullopt, std::nullopt, 3, std::nullopt}));
  EXPECT_FALSE(k::read_codex_payload(R"({"source":null})").source);

  k::CodexState fresh;
  auto v = k::codex_state_to_value(fresh);
  EXPECT_EQ(boost::json::serialize(v),
            R"({"model":"","speed":"standard","session_id":"","cwd":null,"last_sig":null,"saw_meta":false,)"
            R"("suppressing_fork_copies":false,"fork_anchor_ms":0,"prev_total":null})");
  EXPECT_EQ(k::codex_state_from_value(v), fresh);
  k::CodexState full{"m", k::CodexSpeed::ultrafast, "s", "/w", "sig", true, true, -5, std::array<std::uint64_t, 5>{1, 2, 3, 4, 5}};
  EXPECT_EQ(k::codex_state_from_value(k::codex_state_to_value(full)), full);
}

TEST(AgentRecords, CodexModelsAndImports) {
  EXPECT_TRUE(k::codex_models_from_cache(R"({"models":[]})").empty());
  EXPECT_TRUE(k::codex_models_from_cache(R"({"models":null})").empty());
  auto models = k::codex_models_from_cache(
      R"({"models":[{"slug":"a","visibility":"hide"},{"slug":"b","x":{"y":1}},{"display_name":"C"},["d",null,"list"],{"slug":"e","visibility":"Hide","display_name":"E"}]})");
  EXPECT_EQ(models, (std::vector<k::CodexModel>{{"b", std::nullopt}, {"d", std::nullopt}, {"e", "E"}}));
  EXPECT_TRUE(k::codex_models_from_cache(R"({"models":[{"slug":"a"},{"slug":1}]})").empty());
  EXPECT_TRUE(k::codex_models_from_cache(R"({"models":[{"slug":"a","slug":"b"}]})").empty());
  EXPECT_TRUE(k::codex_models_from_cache(R"({"models":[["a"]]})").empty());

  auto imports = k::parse_codex_import_records(
      R"({"records":[{"source_path":"/s","imported_thread_id":"t1"},{"source_path":"/s","imported_thread_id":"t2"},{"source_path":"/o"}],"v":1})");
  EXPECT_EQ(imports, (std::vector<std::pair<std::string, std::string>>{{"/s", "t1"}, {"/s", "t2"}}));
  k::testing::TempDir dir;
  std::ofstream(dir.path() / "external_agent_session_imports.json")
      << R"({"records":[{"source_path":"/s","imported_thread_id":5}]})";
  EXPECT_TRUE(k::read_codex_import_records({}, dir.path()).empty());
}

TEST(AgentRecords, RolloutSummaryFoldsLines) {
  k::RolloutSummary s;
  for (const char* line : {
           "",
           R"({"timestamp":5})",
           R"({"type":"other","timestamp":"2025-01-02T00:00:10Z"})",
           R"({"type":"turn_context","timestamp":"2025-01-02T00:00:05Z","payload":{"cwd":"/first","model":"gpt"}})",
           R"({"type":"session_meta","timestamp":"2025-01-02T00:00:20Z","payload":{"id":" ","session_id":"S1","cwd":"/meta",)"
           R"("git":{"branch":"main","repository_url":"u"},"originator":"codex_cli","source":{"vscode":1,"x":2},)"
           R"("a":{"b":{"c":{"parent_thread_id":"P3"}}}}})",
           R"({"type":"session_meta","payload":{"id":"S2","git":{"branch":"dev"},"originator":" ","source":7}})",
           R"({"type":"event_msg","payload":{"type":"user_message","message":"<system-reminder>x"}})",
           R"({"type":"event_msg","payload":{"type":"user_message","message":"  \n  first line  \nsecond"}})",
           R"({"type":"event_msg","payload":{"type":"user_message","message":5}})",
           R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"  "}]}})",
           R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":" item "}]}})",
           R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"image"}]}})",
           R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":"ok"}})",
       }) {
    s.add_line(line, false);
  }
  EXPECT_EQ(s.lines, 13u);
  EXPECT_EQ(s.bad_lines, 2u);
  EXPECT_EQ(s.first_ms, 1735776005000);
  EXPECT_EQ(s.last_ms, 1735776020000);
  EXPECT_EQ(s.session_id, "S1");
  EXPECT_EQ(s.cwd, "/first");
  EXPECT_EQ(s.git_branch, "dev");
  EXPECT_EQ(s.repository_url, "u");
  EXPECT_EQ(s.originator, "codex_cli");
  EXPECT_EQ(s.source, "vscode");
  EXPECT_EQ(s.parent_thread_id, "P3");
  EXPECT_EQ(s.model, "gpt");
  EXPECT_EQ(s.event_user_messages, 2u);
  EXPECT_EQ(s.first_event_prompt, "first line");
  EXPECT_EQ(s.item_user_messages, 1u);
  EXPECT_EQ(s.first_item_prompt, "item");
  EXPECT_EQ(s.assistant_messages, 1u);

  s.add_line(R"({"type":"session_meta","payload":{"source":{}}})", false);
  EXPECT_FALSE(s.source);

  k::RolloutSummary deep;
  deep.add_line(R"({"type":"session_meta","payload":{"a":{"b":{"c":{"d":{"parent_thread_id":"P4"}}}},"l":[{"parent_thread_id":"A"}]}})", false);
  EXPECT_FALSE(deep.parent_thread_id);

  k::RolloutSummary kept;
  kept.add_line(R"({"type":"event_msg","payload":{"type":"user_message","message":"\n  one  \ntwo"}})", true);
  EXPECT_EQ(kept.first_event_prompt, "one  \ntwo");
}

// A payload is read for the few members the summary looks at; what a line
// counts for is as if the payload had been read whole into a tree: the last
// of a repeated name, escapes decoded, the same faults and nesting limit.
TEST(AgentRecords, RolloutPayloadsReadAsWholeTrees) {
  struct Row {
    std::string line;
    std::uint64_t bad, events, items, assistant;
    std::optional<std::string> model, event_prompt, item_prompt;
  };
  auto tc = [](std::string x) { return R"({"type":"turn_context","payload":{"x":)" + x + R"(,"model":"m"}})"; };
  const std::vector<Row> rows = {
      {R"({"type":"response_item","payload":{"type":"x","type":"message","role":"assistant","content":"ok"}})", 0, 0, 0, 1},
      {R"({"type":"response_item","payload":{"type":"message","role":"user","role":"assistant","content":"ok"}})", 0, 0, 0, 1},
      {R"({"type":"event_msg","payload":{"type":"user\u005fmessage","message":" caf\u00e9 \"time\" "}})", 0, 1, 0, 0,
       std::nullopt, "café \"time\""},
      {R"({"type":"response_item","payload":{"content":[{"type":"input\u005ftext","text":"a","text":"  b\nc "},)"
       R"({"type":"text","text":"d"},"skip",{"text":"no type"},{"type":"image","text":"e"}],"type":"message","role":"user"}})",
       0, 0, 1, 0, std::nullopt, std::nullopt, "b\nc\nd"},
      {R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"text","text":"<command-x>"}]}})",
       0, 0, 0, 0},
      {R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":" "}]}})",
       0, 0, 0, 0},
      {R"({"type":"response_item","payload":{"type":"message","role":["assistant"],"content":"ok"}})", 0, 0, 0, 0},
      {R"({"type":"event_msg","payload":"user_message"})", 0, 0, 0, 0},
      {R"({"type":"event_msg","payload":null})", 0, 0, 0, 0},
      {R"({"type":"turn_context","payload":{"model":" m2 ","model":7}})", 0, 0, 0, 0},
      {tc(nested(125)), 0, 0, 0, 0, "m"},
      {tc(nested(126)), 1, 0, 0, 0},
      {tc(R"({"y":"\ud800"})"), 1, 0, 0, 0},
      {tc("1e999"), 1, 0, 0, 0},
      {tc(R"("a" "b")"), 1, 0, 0, 0},
      {R"({"type":"turn_context","payload":{"model":"m"},"payload":{}})", 1, 0, 0, 0},
  };
  for (const auto& row : rows) {
    k::RolloutSummary s;
    s.add_line(row.line, true);
    EXPECT_EQ(s.bad_lines, row.bad) << row.line;
    EXPECT_EQ(s.event_user_messages, row.events) << row.line;
    EXPECT_EQ(s.item_user_messages, row.items) << row.line;
    EXPECT_EQ(s.assistant_messages, row.assistant) << row.line;
    EXPECT_EQ(s.model, row.model) << row.line;
    EXPECT_EQ(s.first_event_prompt, row.event_prompt) << row.line;
    EXPECT_EQ(s.first_item_prompt, row.item_prompt) << row.line;
  }
}

TEST(AgentRecords, OrderAndNames) {
  EXPECT_EQ(k::agent_order_key("claude"), 0u);
  EXPECT_EQ(k::agent_order_key("gh"), 17u);
  for (const char* other : {"Claude", "", "claude ", "zed"}) {
    EXPECT_EQ(k::agent_order_key(other), UINT64_MAX) << other;
  }
  boost::json::value rec = boost::json::parse(
      "{\"a\":\"  x \",\"b\":\" \\t\",\"c\":null,\"d\":3,\"e\":\"\\u00a0y\\u3000\"}");
  EXPECT_EQ(k::read_record_text(rec, "a"), "x");
  EXPECT_EQ(k::read_record_text(rec, "e"), "y");
  for (const char* none : {"b", "c", "d", "missing"}) EXPECT_FALSE(k::read_record_text(rec, none)) << none;
  EXPECT_FALSE(k::read_record_text(boost::json::parse(R"(["a"])"), "a"));

  EXPECT_TRUE(k::is_claude_transcript_name("abc.jsonl"));
  EXPECT_TRUE(k::is_claude_transcript_name(".jsonl"));
  for (const char* no : {"abc.json", "abc.jsonl.bak", "abc.JSONL"}) EXPECT_FALSE(k::is_claude_transcript_name(no));
  EXPECT_TRUE(k::is_codex_rollout_name("rollout-2025.jsonl"));
  EXPECT_TRUE(k::is_codex_rollout_name("rollout-.jsonl"));
  for (const char* no : {"rollout2025.jsonl", "Rollout-x.jsonl", "rollout-x.json"}) EXPECT_FALSE(k::is_codex_rollout_name(no));
}

// Claude Code's pieces as the chat's records: the command line, the tool
// presentation, the questions and their answers, and the stream lines.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "j8-acp/claude/claude_driver.hpp"
#include "j8-acp/claude/command_line.hpp"
#include "j8-acp/claude/permission_prompts.hpp"
#include "j8-acp/claude/stream_translation.hpp"
#include "j8-acp/claude/tool_presentation.hpp"

namespace j8::acp::claude {
namespace {

namespace ev = records::event;
namespace js = boost::json;
using boost::json::parse;
using records::SessionMode;
using Args = std::vector<std::string>;

// The part that claude_args puts first in each of the rows below, whatever the settings; a row
// spells out what follows it. The lists are compared as a whole, so a flag added or moved here has
// to change in claude_args at the same time.
const Args kFixed{"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                  "--include-partial-messages", "--permission-prompt-tool", "stdio"};

Args fixed_then(Args rest) {
  Args out = kFixed;
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

TEST(ClaudeCommandLine, Arguments) {
  const AgentLaunch::ToolsServer j8{"j8", "/opt/j8/bin/j8", {"mcp"}};
  struct Case {
    const char* name;
    ClaudeStartSettings settings;
    SessionMode mode;
    std::optional<std::string> resume;
    bool fork;
    std::optional<AgentLaunch::ToolsServer> tools;
    Args want;
  };
  // The rows pin the order as well as the flags: the mode comes first, then model and effort or
  // the conversation to resume, then the setting sources, the disallowed tool and last the tool
  // server. A model is passed on as given, spaces included, so " opus " is not trimmed. Fork
  // counts only together with a conversation: the row that asks for a fork without one expects the
  // same list as a plain start.
  const Case cases[] = {
      {"device settings: the person's own, never the repository's", {{}, {}, true}, SessionMode::ask, {}, false, {},
       fixed_then({"--permission-mode", "default", "--setting-sources", "user", "--disallowedTools", "AskUserQuestion"})},
      {"no device settings: none at all", {{}, {}, false}, SessionMode::ask, {}, false, {},
       fixed_then({"--permission-mode", "default", "--setting-sources", "", "--disallowedTools", "AskUserQuestion"})},
      {"plan, model and effort unchanged", {" opus ", "high", true}, SessionMode::plan, {}, false, {},
       fixed_then({"--permission-mode", "plan", "--model", " opus ", "--effort", "high", "--setting-sources", "user",
                   "--disallowedTools", "AskUserQuestion"})},
      {"empty model and effort add nothing", {"", "", true}, SessionMode::accept_edits, {}, false, {},
       fixed_then({"--permission-mode", "acceptEdits", "--setting-sources", "user", "--disallowedTools",
                   "AskUserQuestion"})},
      {"fork without a conversation adds nothing", {{}, {}, true}, SessionMode::ask, {}, true, {},
       fixed_then({"--permission-mode", "default", "--setting-sources", "user", "--disallowedTools", "AskUserQuestion"})},
      {"resume and fork", {{}, {}, false}, SessionMode::ask, "c-1", true, {},
       fixed_then({"--permission-mode", "default", "--resume", "c-1", "--fork-session", "--setting-sources", "",
                   "--disallowedTools", "AskUserQuestion"})},
      {"resume alone", {{}, {}, true}, SessionMode::ask, "c-1", false, {},
       fixed_then({"--permission-mode", "default", "--resume", "c-1", "--setting-sources", "user",
                   "--disallowedTools", "AskUserQuestion"})},
      {"own tools as one argument", {{}, {}, true}, SessionMode::ask, {}, false, j8,
       fixed_then({"--permission-mode", "default", "--setting-sources", "user", "--disallowedTools", "AskUserQuestion",
                   "--mcp-config", R"({"mcpServers":{"j8":{"command":"/opt/j8/bin/j8","args":["mcp"]}}})"})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude_args(c.settings, c.mode, c.resume, c.fork, c.tools), c.want) << c.name;
  }
  // Names, commands and arguments go through JSON escaping, so quotes in the name survive and "b
  // c" stays one argument; a server without arguments still gets an args array.
  EXPECT_EQ(own_tools_mcp_config({"my \"tools\"", "/x/a b", {}}),
            R"({"mcpServers":{"my \"tools\"":{"command":"/x/a b","args":[]}}})");
  EXPECT_EQ(own_tools_mcp_config({"t", "/t", {"a", "b c", "d"}}),
            R"({"mcpServers":{"t":{"command":"/t","args":["a","b c","d"]}}})");
}

TEST(ClaudeTools, KindsAndTitles) {
  // Long enough to be cut at different places: a title for Bash keeps 80 of the 100 bytes and
  // reports 20, one for Grep keeps 60 and reports 40, and one for Glob shows the 100 whole.
  const std::string long_cmd(100, 'x');
  const std::string e_acute = "\xC3\xA9";
  // The length is 79 + 2 + 4 = 85 bytes. Cutting at byte 80 would leave half a character, so the
  // title keeps 79 bytes and reports 85 - 79 = 6 more; counting characters instead would give
  // another number.
  std::string multibyte(79, 'a');
  multibyte += e_acute + "bbbb";  // the 80-byte cut falls inside é
  struct Case {
    const char* tool;
    const char* input;
    const char* kind;
    std::string title;
  };
  // Tool names match by exact case: Bash runs a command, while bash is an unknown tool of kind
  // other that keeps its name as title. For a path the title shows the last part after a slash or
  // backslash, but the full text where that part would be empty or no file name, as with /w/src/,
  // /w/.. and C:. Carriage return and line feed become one space each, so the first title has two.
  // In mcp names the prefix goes and each further double underscore turns into a spaced slash,
  // giving srv / a / b.
  const Case cases[] = {
      {"Bash", R"({"command":"ls\r\ncd /"})", "execute", "Run ls  cd /"},
      {"Bash", nullptr, "execute", "Run " + long_cmd.substr(0, 80) + "… [20 more bytes not shown]"},
      {"PowerShell", nullptr, "execute", "Run " + multibyte.substr(0, 79) + "… [6 more bytes not shown]"},
      {"BashOutput", R"({"command":"x"})", "execute", "BashOutput"},
      {"KillShell", "{}", "execute", "KillShell"},
      {"Monitor", "{}", "execute", "Monitor"},
      {"Read", R"({"file_path":"/w/src/a.cpp"})", "read", "Read a.cpp"},
      {"Read", R"({"file_path":"/w/src/"})", "read", "Read /w/src/"},
      {"Read", R"({"file_path":"C:"})", "read", "Read C:"},
      {"Read", R"({"file_path":"C:\\w\\b.txt"})", "read", "Read b.txt"},
      {"Read", R"({"file_path":"/w/.."})", "read", "Read /w/.."},
      {"Read", R"({"file_path":7})", "read", "Read "},
      {"NotebookRead", "{}", "read", "NotebookRead"},
      {"Edit", R"({"file_path":"/w/a"})", "edit", "Edit a"},
      {"MultiEdit", R"({"file_path":"/w/m"})", "edit", "Edit m"},
      {"NotebookEdit", R"({"notebook_path":"/w/n.ipynb"})", "edit", "Edit n.ipynb"},
      {"Write", R"({"file_path":"/w/new"})", "edit", "Write new"},
      {"Glob", nullptr, "search", "Find " + long_cmd},
      {"Grep", nullptr, "search", "Search for " + long_cmd.substr(0, 60) + "… [40 more bytes not shown]"},
      {"ToolSearch", "{}", "search", "ToolSearch"},
      {"Task", R"({"description":"Look around"})", "think", "Look around"},
      {"Agent", R"({"description":""})", "think", "Run a sub-agent"},
      {"Task", "{}", "think", "Run a sub-agent"},
      {"TodoWrite", "{}", "think", "Update the plan"},
      {"ExitPlanMode", "{}", "think", "ExitPlanMode"},
      {"EnterPlanMode", "{}", "think", "EnterPlanMode"},
      {"WebFetch", R"({"url":"https://example.org"})", "fetch", "Fetch https://example.org"},
      {"WebSearch", R"({"query":"weather"})", "fetch", "Search the web for weather"},
      {"mcp__j8__screenshot", "{}", "other", "j8 / screenshot"},
      {"mcp__srv__a__b", "{}", "other", "srv / a / b"},
      {"mcp__", "{}", "other", ""},
      {"bash", "{}", "other", "bash"},
      {"Unknown", "[1]", "other", "Unknown"},
  };
  for (const auto& c : cases) {
    js::value input;
    if (c.input) {
      input = parse(c.input);
    } else {
      // The same text goes in as command and as pattern, so one input suits Bash, Glob and Grep;
      // PowerShell gets the text with the two-byte character.
      const std::string arg = std::string(c.tool) == "PowerShell" ? multibyte : long_cmd;
      input = js::object{{"command", arg}, {"pattern", arg}};
    }
    EXPECT_EQ(claude_tool_kind(c.tool), c.kind) << c.tool;
    EXPECT_EQ(claude_tool_title(c.tool, input), c.title) << c.tool << " " << (c.input ? c.input : "");
  }
}

// Puts a semicolon after each entry, so one string comparison covers content, order and number,
// and an empty list is an empty string.
std::string json_of(const std::vector<records::ToolContent>& v) {
  std::string out;
  for (const auto& c : v) out += json::to_json(c) + ";";
  return out;
}

TEST(ClaudeTools, DiffsAndCommands) {
  struct Case {
    const char* tool;
    const char* input;
    const char* diffs;
  };
  // An edit without its texts still gives a diff with empty ones, while a Write has null as old
  // text, which keeps the two apart. MultiEdit gives one diff per entry in order, and edits that
  // are not an array give none. Input that is not an object is read as one without members, so the
  // null row still yields a diff, with an empty path.
  const Case cases[] = {
      {"Edit", R"({"file_path":"/w/a","old_string":"o","new_string":"n"})",
       R"({"type":"diff","path":"/w/a","oldText":"o","newText":"n"};)"},
      {"Edit", R"({"file_path":"/w/a"})", R"({"type":"diff","path":"/w/a","oldText":"","newText":""};)"},
      {"Write", R"({"file_path":"/w/b","content":"c"})", R"({"type":"diff","path":"/w/b","oldText":null,"newText":"c"};)"},
      {"MultiEdit",
       R"({"file_path":"/w/m","edits":[{"old_string":"1","new_string":"2"},{"new_string":"4"},{"old_string":"5","new_string":"6"}]})",
       R"({"type":"diff","path":"/w/m","oldText":"1","newText":"2"};{"type":"diff","path":"/w/m","oldText":"","newText":"4"};{"type":"diff","path":"/w/m","oldText":"5","newText":"6"};)"},
      {"MultiEdit", R"({"file_path":"/w/m","edits":{}})", ""},
      {"Read", R"({"file_path":"/w/a"})", ""},
      {"Edit", "null", R"({"type":"diff","path":"","oldText":"","newText":""};)"},
  };
  for (const auto& c : cases) EXPECT_EQ(json_of(claude_tool_diffs(c.tool, parse(c.input))), c.diffs) << c.input;

  const std::string long_description(200, 'd');
  // Entries that are not objects or whose name is not a string are dropped; of the seven here four
  // remain. A description is left out if absent but kept if empty, and a long one is cut at 160
  // bytes: 200 - 160 = 40 not shown.
  auto list = command_list_from_json(parse(R"([{"name":"review","description":"Review a change"},
      {"name":"clear","description":""},{"name":"bare"},{"description":"no name"},{"name":3},"text",
      {"name":"long","description":")" + long_description + R"("}])"));
  std::string got;
  for (const auto& c : list) got += json::to_json(c) + ";";
  EXPECT_EQ(got, R"({"name":"review","description":"Review a change"};{"name":"clear","description":""};{"name":"bare"};{"name":"long","description":")" +
                     long_description.substr(0, 160) + R"(… [40 more bytes not shown]"};)");
  EXPECT_TRUE(command_list_from_json(parse("{}")).empty());
}

// ---- questions ----

class ClaudeQuestions : public ::testing::Test {
 protected:
  // Builds the file rules over a real folder, with the subfolders used by the cases in place
  // first. The first alternative of the result is the rules; any other stops the test here, before
  // a case could dereference the empty optional.
  void SetUp() override {
    std::filesystem::create_directories(dir.path() / "src");
    std::filesystem::create_directories(dir.path() / ".github/workflows");
    auto r = FsRules::make(dir.path().string(), {});
    ASSERT_EQ(r.index(), 0u);
    rules.emplace(std::get<0>(std::move(r)));
  }
  std::string in(const std::string& rel) { return (dir.path() / rel).string(); }
  fs::test::TempDir dir;
  std::optional<FsRules> rules;
};

// An empty answer means the mode settles nothing and the question goes to the person; otherwise
// the behavior is dug out of the complete reply line.
std::string behavior_of(const std::optional<js::object>& answer) {
  if (!answer) return "asked";
  const js::value v = *answer;
  return std::string(v.at_pointer("/response/response/behavior").as_string());
}

TEST_F(ClaudeQuestions, AutomaticDecisionsByMode) {
  struct Case {
    SessionMode mode;
    const char* tool;
    std::string path;  // empty: none
    const char* behavior;
  };
  // In accept_edits an edit passes when its path is inside the folder and not one of the guarded
  // ones: src/a passes, while .envrc, a workflow file, /etc/passwd and an edit without a path go
  // to the person. In plan mode commands and edits are refused by tool name, so MultiEdit is
  // refused with no path at all. Reading is put to the person in each of the three modes.
  const Case cases[] = {
      {SessionMode::ask, "Read", in("src/a"), "asked"},
      {SessionMode::ask, "Edit", in("src/a"), "asked"},
      {SessionMode::accept_edits, "Edit", in("src/a"), "allow"},
      {SessionMode::accept_edits, "Write", in("src/new.txt"), "allow"},
      {SessionMode::accept_edits, "Edit", in(".github/workflows/ci.yml"), "asked"},
      {SessionMode::accept_edits, "Edit", in(".envrc"), "asked"},
      {SessionMode::accept_edits, "Edit", "/etc/passwd", "asked"},
      {SessionMode::accept_edits, "Edit", "", "asked"},
      {SessionMode::accept_edits, "Bash", "", "asked"},
      {SessionMode::accept_edits, "Read", in("src/a"), "asked"},
      {SessionMode::plan, "Bash", "", "deny"},
      {SessionMode::plan, "Edit", in("src/a"), "deny"},
      {SessionMode::plan, "Write", in("src/a"), "deny"},
      {SessionMode::plan, "MultiEdit", "", "deny"},
      {SessionMode::plan, "Read", in("src/a"), "asked"},
      {SessionMode::plan, "Grep", "", "asked"},
      {SessionMode::plan, "WebFetch", "", "asked"},
  };
  for (const auto& c : cases) {
    js::object input;
    if (!c.path.empty()) input["file_path"] = c.path;
    input["command"] = "ls";
    auto got = claude_auto_decision(c.mode, *rules, c.tool, input, "r9", {});
    EXPECT_EQ(behavior_of(got), c.behavior) << c.tool << " " << c.path;
    if (got && std::string(c.behavior) == "allow") {
      // An allowed call sends the input back unchanged, and the reply has to name the request it
      // answers, here r9.
      EXPECT_EQ(json::write_compact(*got),
                R"({"type":"control_response","response":{"subtype":"success","request_id":"r9","response":{"behavior":"allow","updatedInput":)" +
                    json::write_compact(input) + "}}}");
    }
    if (got && std::string(c.behavior) == "deny") {
      EXPECT_EQ(got->at("response").at("response").at("message").as_string(), kPlanModeText);
    }
  }
  // The path of a notebook, else "path".
  js::object nb{{"notebook_path", in(".github/workflows/x.ipynb")}, {"path", in("src/a")}};
  // The two paths would lead to different results: the workflow path is guarded and src/a is not.
  // The outcome "asked" therefore shows that notebook_path was judged; with path alone, below, the
  // edit is allowed.
  EXPECT_EQ(behavior_of(claude_auto_decision(SessionMode::accept_edits, *rules, "NotebookEdit", nb, "r", {})), "asked");
  js::object plain{{"path", in("src/a")}};
  EXPECT_EQ(behavior_of(claude_auto_decision(SessionMode::accept_edits, *rules, "NotebookEdit", plain, "r", {})), "allow");
}

TEST(ClaudeQuestion, RequestFromTheToolCall) {
  const std::string suggestions = R"([{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test:*"}],
      "behavior":"allow","destination":"localSettings"}])";
  // Cut at 600 bytes in the detail of a Task, which leaves 700 - 600 = 100 to report.
  const std::string long_prompt(700, 'p');
  struct Case {
    const char* tool;
    std::string input;
    const char* suggestions;
    std::string title;
    std::optional<std::string> detail;
    const char* options;
  };
  // The detail shows what the title may shorten: the command, the full path, the web address or
  // the plan, and indented JSON for tools without a form of their own. A Bash description is the
  // agent's own claim, so it follows the command under a label that says so, and a blank one is
  // dropped. Where the expected member is absent or not a string there is no detail at all. The
  // option allow_chat appears when a suggestion adds an allow rule.
  const Case cases[] = {
      {"Bash", R"({"command":"npm test","description":"  "})", "[]", "Run npm test", "npm test", "allow,deny"},
      {"Bash", R"({"command":"npm test","description":"Runs the tests"})", "[]", "Run npm test",
       "npm test\n\nThe agent describes this as: Runs the tests", "allow,deny"},
      {"Bash", R"({"description":"no command"})", "[]", "Run ", std::nullopt, "allow,deny"},
      {"Bash", R"({"command":"npm test"})", suggestions.c_str(), "Run npm test",
       "npm test\n\n\"Allow for this chat\" also allows, until the chat ends:\n- Bash(npm test:*)",
       "allow,allow_chat,deny"},
      {"Read", R"({"file_path":"/w/a.txt"})", "[]", "Read a.txt", "/w/a.txt", "allow,deny"},
      {"Edit", R"({"file_path":7})", "[]", "Edit ", std::nullopt, "allow,deny"},
      {"Task", R"({"description":"Dig","prompt":")" + long_prompt + R"("})", "[]", "Dig",
       long_prompt.substr(0, 600) + "… [100 more bytes not shown]", "allow,deny"},
      {"WebFetch", R"({"url":"https://a.example"})", "[]", "Fetch https://a.example", "https://a.example", "allow,deny"},
      {"ExitPlanMode", R"({"plan":"1. read\n2. write"})", "[]", "Approve the plan", "1. read\n2. write", "allow,deny"},
      {"mcp__j8__click", R"({"x":1,"y":[2]})", "[]", "j8 / click", "{\n  \"x\": 1,\n  \"y\": [\n    2\n  ]\n}",
       "allow,deny"},
      {"Other", "[1]", "[]", "Other", "[\n  1\n]", "allow,deny"},
      // Only added allow rules count: a mode switch or an added folder is no
      // reason to offer the chat-wide answer.
      {"Bash", R"({"command":"x"})",
       R"([{"type":"setMode","mode":"bypassPermissions","destination":"session"},
           {"type":"addDirectories","directories":["/"],"destination":"session"},
           {"type":"addRules","rules":[{"toolName":"Bash"}],"behavior":"deny"},"text"])",
       "Run x", "x", "allow,deny"},
  };
  for (const auto& c : cases) {
    auto s = parse(c.suggestions).as_array();
    std::vector<js::value> list(s.begin(), s.end());
    auto p = claude_permission_request(c.tool, parse(c.input), "toolu_1", list, "req-1");
    EXPECT_EQ(p.id, "cc-req-1");
    EXPECT_EQ(p.tool_id, "toolu_1");
    EXPECT_EQ(p.title, c.title) << c.input;
    EXPECT_EQ(p.kind, claude_tool_kind(c.tool));
    EXPECT_EQ(p.detail, c.detail) << c.input;
    std::string options;
    for (const auto& o : p.options) options += (options.empty() ? "" : ",") + o.id;
    EXPECT_EQ(options, c.options) << c.input;
  }
  auto edit = claude_permission_request("Edit", parse(R"({"file_path":"/w/a","old_string":"x","new_string":"y"})"), {},
                                        {}, "r");
  EXPECT_FALSE(edit.tool_id);
  ASSERT_TRUE(edit.content);
  EXPECT_EQ(json_of(*edit.content), R"({"type":"diff","path":"/w/a","oldText":"x","newText":"y"};)");
  EXPECT_FALSE(claude_permission_request("Read", parse("{}"), {}, {}, "r").content);
  EXPECT_EQ(json::to_json(claude_permission_request("Read", parse("{}"), {}, {}, "r").options[0]),
            R"({"id":"allow","name":"Allow once","kind":"allow_once"})");

  // The whole detail is cut at 4,000 bytes; the granted rules still show.
  const std::string huge(5000, 'c');
  const js::array rule = parse(suggestions).as_array();
  // The command is cut first, 5000 - 4000 = 1000 bytes not shown, and the rules are added after
  // the cut. A long command can therefore not push out the lines that say what the chat-wide
  // answer grants.
  auto big = claude_permission_request("Bash", js::object{{"command", huge}}, {},
                                       std::vector<js::value>(rule.begin(), rule.end()), "r");
  ASSERT_TRUE(big.detail);
  EXPECT_EQ(big.detail->substr(0, 4000), huge.substr(0, 4000));
  EXPECT_NE(big.detail->find("… [1000 more bytes not shown]\n\n\"Allow for this chat\""), std::string::npos);
  EXPECT_NE(big.detail->find("- Bash(npm test:*)"), std::string::npos);
}

TEST(ClaudeQuestion, Replies) {
  // Of these six suggestions two rules survive: Bash(npm test:*) and Read. The mode switch, the
  // added folder, replaceRules and the bare text are dropped whole. In the second addRules the
  // rules with an empty or absent tool name go, and so does Edit with 7 as content; keeping Edit
  // without its content would grant more than was suggested. Members such as extra and other are
  // not copied, and the destination becomes the session even where there was none.
  const auto suggestions = parse(R"([
      {"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test:*","extra":1}],"behavior":"allow","destination":"localSettings","other":true},
      {"type":"setMode","mode":"bypassPermissions","destination":"session"},
      {"type":"addDirectories","directories":["/"],"destination":"userSettings"},
      {"type":"replaceRules","rules":[{"toolName":"Bash"}],"behavior":"allow"},
      {"type":"addRules","rules":[{"toolName":"Read"},{"toolName":""},{"ruleContent":"x"},{"toolName":"Edit","ruleContent":7}],"behavior":"allow"},
      "text"])").as_array();
  const std::vector<js::value> list(suggestions.begin(), suggestions.end());
  const js::value input = parse(R"({"command":"npm test"})");
  struct Case {
    std::optional<std::string> chosen;
    const char* decision;
  };
  // Ids are matched exactly: allow and allow_chat grant, while Allow with a capital is a
  // rejection, so an answer that is not recognised does not widen what the agent may do. No choice
  // at all means the question was cancelled, and that refusal also tells the agent to interrupt
  // its work.
  const Case cases[] = {
      {"allow", R"({"behavior":"allow","updatedInput":{"command":"npm test"}})"},
      {"allow_chat",
       R"({"behavior":"allow","updatedInput":{"command":"npm test"},"updatedPermissions":[{"type":"addRules","rules":[{"toolName":"Bash","ruleContent":"npm test:*"}],"behavior":"allow","destination":"session"},{"type":"addRules","rules":[{"toolName":"Read"}],"behavior":"allow","destination":"session"}]})"},
      {"deny", R"({"behavior":"deny","message":"The person rejected this in J8."})"},
      {"Allow", R"({"behavior":"deny","message":"The person rejected this in J8."})"},
      {"__reject__", R"({"behavior":"deny","message":"The person rejected this in J8."})"},
      {std::nullopt, R"({"behavior":"deny","message":"The request was cancelled in J8.","interrupt":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::write_compact(claude_permission_reply("req-7", input, list, c.chosen)),
              R"({"type":"control_response","response":{"subtype":"success","request_id":"req-7","response":)" +
                  std::string(c.decision) + "}}")
        << c.chosen.value_or("(none)");
  }
  // The question names exactly what the chat-wide answer grants.
  auto q = claude_permission_request("Bash", input, {}, list, "req-7");
  // The question's list and the granted rules have to agree; otherwise the person could consent to
  // something not shown. The two lines here match the two rules in the allow_chat reply above.
  EXPECT_NE(q.detail->find(":\n- Bash(npm test:*)\n- Read"), std::string::npos) << *q.detail;
  EXPECT_EQ(q.detail->find("bypass"), std::string::npos);

  // Bounded: at most 16 rules, none with an oversized rule text; rule texts
  // are shown escaped.
  js::array many;
  for (int i = 0; i < 40; ++i) many.push_back(js::object{{"toolName", "T" + std::to_string(i)}});
  js::array odd;
  // The first of these is dropped for its length of 1001 bytes. The second holds the bytes E2 80
  // AE, the UTF-8 form of U+202E, a direction mark that can make text read in another order than
  // it is stored; it is shown as an escape instead.
  odd.push_back(js::object{{"toolName", "Bash"}, {"ruleContent", std::string(1001, 'x')}});
  odd.push_back(js::object{{"toolName", "Bash"}, {"ruleContent", "rm \xE2\x80\xAE-rf"}});
  std::vector<js::value> wide{js::object{{"type", "addRules"}, {"rules", odd}, {"behavior", "allow"}},
                              js::object{{"type", "addRules"}, {"rules", many}, {"behavior", "allow"}}};
  // One odd rule and T0 to T14 fill the 16 places; the oversized rule takes none, which is why T0
  // stands at index 1.
  auto texts = chat_rule_texts(chat_rule_suggestions(wide));
  ASSERT_EQ(texts.size(), kChatRulesMax);
  EXPECT_EQ(texts[0], "Bash(rm \\u{202e}-rf)");
  EXPECT_EQ(texts[1], "T0");

  // Scoping to the chat keeps every member in place and adds the
  // destination where it is missing.
  auto scoped = scope_suggestions_to_session(std::vector<js::value>{
      parse(R"({"a":1,"destination":"projectSettings","b":2})"), parse(R"({"a":1})"), parse("3")});
  EXPECT_EQ(json::write_compact(scoped[0]), R"({"a":1,"destination":"session","b":2})");
  EXPECT_EQ(json::write_compact(scoped[1]), R"({"a":1,"destination":"session"})");
  // A value that is not an object has no destination to set and passes as it is.
  EXPECT_EQ(json::write_compact(scoped[2]), "3");
}

// ---- stream lines ----

std::string translated(ClaudeStreamState& st, const char* line) {
  // Writes each item on a line of its own, in the order the translation gave them; an input line
  // that yields nothing gives an empty string. An absent optional shows as a dash, which keeps it
  // apart from an empty text. The state belongs to the caller and carries over from one call to
  // the next.
  std::string out;
  for (const auto& item : translate_claude_line(st, parse(line))) {
    if (const auto* e = std::get_if<records::AgentEvent>(&item)) {
      out += json::to_json(*e);
    } else if (const auto* ask = std::get_if<ClaudePermissionAsk>(&item)) {
      js::array s(ask->suggestions.begin(), ask->suggestions.end());
      out += "ask(" + ask->request_id + "," + ask->tool_name + "," + ask->tool_use_id.value_or("-") + "," +
             json::write_compact(ask->input) + "," + json::write_compact(s) + ")";
    } else {
      // std::get throws for any other alternative, so a new kind of item makes the test fail here
      // instead of being skipped.
      const auto& r = std::get<ClaudeTurnResult>(item);
      out += std::string("result(") + (r.failed ? "failed," : "ok,") + r.text.value_or("-") + ")";
    }
    out += "\n";
  }
  return out;
}

TEST(ClaudeStream, Lines) {
  // Each case continues the state of the ones before it.
  struct Case {
    const char* line;
    std::string want;
  };
  // Ten bytes over the 30,000 kept of a terminal's output; the failed edit's text below has 1,000
  // over its 4,000.
  const std::string bash_out(30010, 'o');
  const std::string edit_err(5000, 'e');
  // Built outside the table because a row keeps a bare pointer: the strings must outlive the loop
  // that parses them.
  const std::string bash_result = R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tb","content":"x"}]},"tool_use_result":{"stdout":")" + bash_out + R"("}})";
  const std::string edit_result = R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"te","is_error":true,"content":")" + edit_err + R"("}]}})";
  // Later rows rest on earlier ones. The message start marks msg1 as streamed, so its whole form
  // later brings its tool call but no text, while msg2 was not streamed and brings both. Tool
  // names seen in calls decide how results look: tb is a Bash call, so its output becomes a
  // terminal, and te is an edit, so a result that succeeds adds no content. Messages with a parent
  // tool id give nothing.
  const Case cases[] = {
      {R"({"type":"system","subtype":"init","session_id":"s1","model":"opus","cwd":"/w","slash_commands":["x"]})",
       R"({"t":"meta","agentSessionId":"s1","model":"opus","cwd":"/w"})"
       "\n"},
      {R"({"type":"system","subtype":"init","session_id":5})", R"({"t":"meta"})" "\n"},
      {R"({"type":"system","subtype":"commands_changed","commands":[{"name":"review"}]})",
       R"({"t":"commands","commands":[{"name":"review"}]})" "\n"},
      {R"({"type":"system","subtype":"commands_changed","commands":[]})", ""},
      {R"({"type":"system","subtype":"status","status":"requesting"})", ""},
      // Before any message start a piece belongs to "m".
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
       R"({"t":"text","id":"m:0","text":"a"})" "\n"},
      {R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg1"}}})", ""},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","index":2,"delta":{"type":"thinking_delta","thinking":"hm"}}})",
       R"({"t":"thought","id":"msg1:2","text":"hm"})" "\n"},
      {R"({"type":"stream_event","event":{"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tb","name":"Bash"}}})",
       R"({"t":"tool","id":"tb","title":"Run ","kind":"execute","status":"pending"})" "\n"},
      {R"({"type":"stream_event","event":{"type":"content_block_start","content_block":{"type":"text"}}})", ""},
      // The streamed message comes whole: its text is not repeated.
      {R"({"type":"assistant","parent_tool_use_id":null,"message":{"id":"msg1","content":[{"type":"text","text":"a"},{"type":"tool_use","id":"tb","name":"Bash","input":{"command":"ls -l"}}]}})",
       R"({"t":"tool","id":"tb","title":"Run ls -l","kind":"execute","input":"ls -l"})" "\n"},
      // One not streamed: its texts, numbered by block position.
      {R"({"type":"assistant","message":{"id":"msg2","content":[{"type":"text","text":"one"},{"type":"tool_use","id":"te","name":"Edit","input":{"file_path":"/w/a","old_string":"o","new_string":"n"}},{"type":"text","text":"two"},{"type":"thinking","thinking":"t"}]}})",
       R"({"t":"text","id":"msg2:0","text":"one"})" "\n"
       R"({"t":"tool","id":"te","title":"Edit a","kind":"edit","content":[{"type":"diff","path":"/w/a","oldText":"o","newText":"n"}],"locations":[{"path":"/w/a"}]})" "\n"
       R"({"t":"text","id":"msg2:2","text":"two"})" "\n"},
      {R"({"type":"assistant","parent_tool_use_id":"tk","message":{"id":"sub","content":[{"type":"text","text":"x"}]}})", ""},
      {R"({"type":"assistant","message":{"id":"msg3","content":[{"type":"tool_use","id":"tt","name":"TodoWrite","input":{"todos":[{"content":"read","status":"completed"},{"content":"write"}]}},{"type":"tool_use","id":"tg","name":"Grep","input":{"pattern":"x","path":"/w"}}]}})",
       R"({"t":"plan","entries":[{"content":"read","status":"completed"},{"content":"write","status":"pending"}]})" "\n"
       R"({"t":"tool","id":"tt","title":"Update the plan","kind":"think"})" "\n"
       R"({"t":"tool","id":"tg","title":"Search for x","kind":"search","locations":[{"path":"/w"}],"input":"{\n  \"pattern\": \"x\",\n  \"path\": \"/w\"\n}"})" "\n"},
      // Results: the terminal's output, a failed edit's text, another tool's.
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tb","is_error":true,"content":"ignored"}]},"tool_use_result":{"stdout":"a","stderr":"b"}})",
       R"({"t":"tool","id":"tb","status":"failed","content":[{"type":"terminal","output":"a\nb","exitCode":1}]})" "\n"},
      {bash_result.c_str(),
       R"({"t":"tool","id":"tb","status":"completed","content":[{"type":"terminal","output":")" + bash_out.substr(0, 30000) +
           R"(… [10 more bytes not shown]","exitCode":0}]})" "\n"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"te","content":"done"}]}})",
       R"({"t":"tool","id":"te","status":"completed"})" "\n"},
      {edit_result.c_str(),
       R"({"t":"tool","id":"te","status":"failed","content":[{"type":"text","text":")" + edit_err.substr(0, 4000) +
           R"(… [1000 more bytes not shown]"}]})" "\n"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tg","content":[{"type":"text","text":"l1"},{"type":"image"},{"type":"text","text":"l2"}]},{"type":"text","text":"x"}]}})",
       R"({"t":"tool","id":"tg","status":"completed","content":[{"type":"text","text":"l1\nl2"}]})" "\n"},
      {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"unknown","content":""}]}})",
       R"({"t":"tool","id":"unknown","status":"completed"})" "\n"},
      {R"({"type":"user","message":{"content":"plain text"}})", ""},
      {R"({"type":"user","parent_tool_use_id":"tk","message":{"content":[{"type":"tool_result","tool_use_id":"tg"}]}})", ""},
      // Usage only once a cost is known; the context window is remembered.
      {R"({"type":"result","subtype":"success","total_cost_usd":0,"modelUsage":{"a":{"contextWindow":1000},"b":{"contextWindow":200000},"c":{"contextWindow":-1}},"result":"fine"})",
       "result(ok,fine)\n"},
      {R"({"type":"result","subtype":"error_max_turns","total_cost_usd":0.25})",
       R"({"t":"usage","used":0,"size":200000,"costUsd":0.25})" "\nresult(failed,-)\n"},
      {R"({"type":"result","is_error":true,"result":7})",
       R"({"t":"usage","used":0,"size":200000,"costUsd":0.25})" "\nresult(failed,-)\n"},
      {R"({"type":"control_request","request":{"subtype":"can_use_tool","tool_name":"Bash","input":{"command":"ls"},"permission_suggestions":[{"type":"addRules"}]}})",
       R"(ask(,Bash,-,{"command":"ls"},[{"type":"addRules"}]))" "\n"},
      {R"({"type":"control_request","request_id":"r2","request":{"subtype":"can_use_tool","tool_use_id":"tu","permission_suggestions":{}}})",
       "ask(r2,,tu,null,[])\n"},
      {R"({"type":"control_request","request_id":"r3","request":{"subtype":"hook_callback"}})", ""},
      {R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","rateLimitType":"five_hour","resetsAt":1700000000}})",
       R"({"t":"limited","window":"five_hour","resetsAt":1700000000})" "\n"},
      {R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","resetsAt":-5}})",
       R"({"t":"limited","window":"usage"})" "\n"},
      {R"({"type":"rate_limit_event","rate_limit_info":{"status":"rejected","isUsingOverage":true}})", ""},
      {R"({"type":"rate_limit_event","rate_limit_info":{"status":"allowed"}})", ""},
      {R"({"type":"control_response","response":{}})", ""},
      {"[1,2]", ""},
      {"\"text\"", ""},
  };
  // One state serves the whole table. The first result line lists windows of 1000, 200000 and -1,
  // of which 200000 is kept, but its cost of 0 reports no usage. The next brings a cost of 0.25
  // and no window, and reports size 200000 from memory; the one after brings neither and repeats
  // both.
  ClaudeStreamState st;
  for (const auto& c : cases) EXPECT_EQ(translated(st, c.line), c.want) << c.line;
}

TEST(ClaudeStream, TablesStayBounded) {
  ClaudeStreamState st;
  // Each round adds one streamed message and one tool name, so without a limit both tables would
  // hold 10,000 entries.
  for (int i = 0; i < 10000; ++i) {
    const std::string id = std::to_string(i);
    translate_claude_line(st, parse(R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"m)" + id + R"("}}})"));
    translate_claude_line(st, parse(R"({"type":"assistant","message":{"id":"x","content":[{"type":"tool_use","id":"t)" + id + R"(","name":"Bash","input":{}}]}})"));
  }
  EXPECT_EQ(st.streamed_ids.size(), kStreamedIdsKept);
  EXPECT_EQ(st.tool_names.size(), kToolNamesKept);
  // The recent ones are still known: the last message's text is not repeated
  // and the last tool's result is a terminal's.
  EXPECT_EQ(translated(st, R"({"type":"assistant","message":{"id":"m9999","content":[{"type":"text","text":"a"}]}})"), "");
  // If t9999 had been forgotten, the result could not be recognised as a Bash call's, and the
  // output would not come as a terminal with an exit code.
  EXPECT_EQ(translated(st, R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t9999","content":"ok"}]}})"),
            R"({"t":"tool","id":"t9999","status":"completed","content":[{"type":"terminal","output":"ok","exitCode":0}]})" "\n");
}

TEST(ClaudeTurn, ErrorMessages) {
  const std::string hint(kSignInHint);
  struct Case {
    std::optional<std::string> text;
    std::string want;
  };
  // The hint follows words about signing in, keys or authentication whatever their case, as
  // Invalid API Key and AUTHENTICATION failed show. It is added behind the agent's own text, not
  // in its place. No text and an empty text both give the general sentence, so an error is not
  // shown blank.
  const Case cases[] = {
      {std::nullopt, "Claude reported an error."},
      {"", "Claude reported an error."},
      {"Not logged in · Please run /login", "Not logged in · Please run /login" + hint},
      {"Invalid API Key", "Invalid API Key" + hint},
      {"AUTHENTICATION failed", "AUTHENTICATION failed" + hint},
      {"overloaded", "overloaded"},
  };
  for (const auto& c : cases) EXPECT_EQ(turn_error_message(c.text), c.want) << c.text.value_or("(none)");
}

}  // namespace
}  // namespace j8::acp::claude

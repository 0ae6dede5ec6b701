/*
 * Checks how MCP server settings from different tools become one common entry. JSON is first read
 * into a raw form that accepts several spellings and shapes, and the raw form is then reduced to a
 * transport, a program, a package, a host and names, with secret values left out. Entries for the
 * same server are merged afterwards. The other tests cover the text formats that feed this: JSON
 * with comments, and TOML, where Python's own reader is run as a second opinion.
 */
#include "remote/shared/j8-agentkit/src/config/mcp.hpp"
#include "remote/shared/j8-agentkit/src/toml_text.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "base/json/read_error.hpp"
#include "base/process/process.hpp"
#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

using testing::TempDir;
using testing::write_file;

// Takes the JSON through both steps, reading and building. Each entry gets one made-up source,
// which the merge test then changes.
McpServerEntry build(std::string_view json, std::string name = "srv") {
  return build_mcp_entry(read_mcp_entry_json(boost::json::parse(json)), std::move(name), {"t", "user", "~/f", {}});
}

// Turns the outcome into a text: the error's message, or "read" on success. Other exceptions are
// not caught and fail the test.
std::string read_failure(std::string_view json) {
  try {
    read_mcp_entry_json(boost::json::parse(json));
  } catch (const j8::json::ReadError& e) {
    return e.what();
  }
  return "read";
}

// url and httpUrl are spellings of one field, so giving both is a duplicate even though the names
// differ. Null counts as absent, unknown members are ignored, and an array is read by position,
// but one with eleven nulls is refused.
TEST(RawMcp, ReadsEveryShapeAndRefusesTheWrongOnes) {
  struct Case {
    std::string_view json;
    std::string_view failure;  // empty: reads
  } cases[] = {
      {R"({"url":"https://a","httpUrl":"https://b"})", "duplicate field `url`"},
      {R"({"serverUrl":"https://a"})", ""},
      {R"({"command":7})", "data did not match any variant of untagged enum CommandField"},
      {R"({"command":["a",["b"]]})", "data did not match any variant of untagged enum CommandField"},
      {R"({"command":{"path":"x","args":"y"}})", "data did not match any variant of untagged enum CommandField"},
      {R"({"command":null,"disabled":null})", ""},
      {R"({"disabled":"yes"})", "invalid type"},
      {R"({"env":[]})", "invalid type"},
      {R"({"url":5})", "invalid type"},
      {R"({"whatever":{"deep":[1,2]},"x":null})", ""},
      {R"(["npx",["-y"],{"A":1},"https://h"])", ""},
      {R"([null,null,null,null,null,null,null,null,null,null,null])", "*"},
      {R"("npx")", "invalid type"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    std::string got = read_failure(c.json);
    if (c.failure.empty()) {
      EXPECT_EQ(got, "read");
    } else if (c.failure == "*") {
      // The star stands for a refusal whose wording does not matter.
      EXPECT_NE(got, "read");
    } else {
      EXPECT_NE(got.find(c.failure), std::string::npos) << got;
    }
  }
  auto raw = read_mcp_entry_json(boost::json::parse(R"({"env":{"B":1,"A":"x","A2":null},"command":{"path":"p"}})"));
  // Just the names are kept, so a number or a null as the value does no harm.
  EXPECT_EQ(raw.env, (NameSet{"A", "A2", "B"}));
  EXPECT_EQ(std::get<CommandObject>(*raw.command).args, std::vector<std::string>{});
  // The reader keeps a command line in one piece. It is split into program and arguments when the
  // entry is built.
  EXPECT_EQ(std::get<std::string>(*read_mcp_entry_json(boost::json::parse(R"({"command":"a -b c"})")).command), "a -b c");
}

// A type is matched without case, and an unsupported one such as websocket is ignored: a command
// then means stdio, a url http, and neither means unknown. A url without a scheme still means http
// but yields no host.
TEST(McpEntry, Table) {
  struct Case {
    std::string_view json;
    McpTransport transport;
    // The command is the bare file name without .cmd or .exe. The package is the argument that
    // looks like one: "@acme/mcp" does, "server.py" and "My-Mcp" do not. The host is lower case,
    // without user or port.
    std::optional<std::string> command, package, host;
    // Environment variables, a password in the url, a telling query name or a long random-looking
    // argument each set the secrets mark. The same word in the url's path does not, while
    // bearer_token_env_var does so even when empty.
    bool secrets, disabled;
  } cases[] = {
      {R"({"type":"local","command":["mcp-server.cmd","-y","@scope/server-x"],"environment":{"TOKEN":"v"}})",
       McpTransport::stdio, "mcp-server", "@scope/server-x", std::nullopt, true, false},
      {R"({"command":{"path":"C:\\Tools\\zed-mcp.exe","args":["--stdio"]}})", McpTransport::stdio, "zed-mcp",
       std::nullopt, std::nullopt, false, false},
      {R"({"httpUrl":"https://Api.Example.com:8443/mcp"})", McpTransport::http, std::nullopt, std::nullopt,
       "api.example.com", false, false},
      {R"({"type":"SSE","url":"https://h/x"})", McpTransport::sse, std::nullopt, std::nullopt, "h", false, false},
      {R"({"type":"websocket","command":"x"})", McpTransport::stdio, "x", std::nullopt, std::nullopt, false, false},
      {R"({"type":"websocket"})", McpTransport::unknown, std::nullopt, std::nullopt, std::nullopt, false, false},
      {R"({"url":"https://user:pw@Host.example:1/p"})", McpTransport::http, std::nullopt, std::nullopt, "host.example",
       true, false},
      {R"({"url":"https://h/p?Api_Key=1"})", McpTransport::http, std::nullopt, std::nullopt, "h", true, false},
      {R"({"url":"https://h/api_key/x"})", McpTransport::http, std::nullopt, std::nullopt, "h", false, false},
      {R"({"url":"h/x"})", McpTransport::http, std::nullopt, std::nullopt, std::nullopt, false, false},
      {R"({"command":"npx","args":["--token","abc","@acme/mcp"]})", McpTransport::stdio, "npx", "@acme/mcp",
       std::nullopt, true, false},
      {R"({"command":"npx","args":["abcdefghijklmnopqrstuvwxyz_0123456789ABCD"]})", McpTransport::stdio, "npx",
       std::nullopt, std::nullopt, true, false},
      {R"({"command":"python","args":["server.py"]})", McpTransport::stdio, "python", std::nullopt, std::nullopt, false,
       false},
      {R"({"command":"npx","args":["My-Mcp"]})", McpTransport::stdio, "npx", std::nullopt, std::nullopt, false, false},
      {R"({"command":"uvx","args":["mcp-server-git@1.2"]})", McpTransport::stdio, "uvx", "mcp-server-git@1.2",
       std::nullopt, false, false},
      {R"({"command":"x","enabled":false})", McpTransport::stdio, "x", std::nullopt, std::nullopt, false, true},
      {R"({"command":"x","disabled":false})", McpTransport::stdio, "x", std::nullopt, std::nullopt, false, false},
      {R"({"command":"x","bearer_token_env_var":""})", McpTransport::stdio, "x", std::nullopt, std::nullopt, true, false},
      // A whole command line in one text: only the program's file name is
      // kept, and its arguments count for the secret and package tests.
      {R"({"command":"npx -y @x/mcp --token sk-abc123"})", McpTransport::stdio, "npx", "@x/mcp", std::nullopt, true,
       false},
      {R"({"command":"/usr/local/bin/server --api-key hunter2 mcp-thing"})", McpTransport::stdio, "server",
       "mcp-thing", std::nullopt, true, false},
      {R"({"command":"   "})", McpTransport::unknown, std::nullopt, std::nullopt, std::nullopt, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = build(c.json);
    EXPECT_EQ(e.transport, c.transport);
    EXPECT_EQ(e.command, c.command);
    EXPECT_EQ(e.package, c.package);
    EXPECT_EQ(e.url_host, c.host);
    EXPECT_EQ(e.uses_secrets, c.secrets);
    EXPECT_EQ(e.disabled, c.disabled);
    // No secret value reaches the entry's JSON.
    auto text = j8::json::to_json(e);
    // Searched for in each row's output, not just in the rows that hold them. "--token" is in the
    // list because arguments must not be copied either, only judged.
    for (std::string_view secret : {"sk-abc123", "hunter2", "pw@", "--token"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
  auto e = build(R"({"headers":{"X-B":"1","X-A":"2"},"env_http_headers":{"X-A":"V"},"env":{"Z":"1","A":"2"}})");
  // Names are sorted within each group and the groups are then joined, so X-A appears twice: once
  // from headers and once from env_http_headers.
  EXPECT_EQ(e.header_names, (std::vector<std::string>{"X-A", "X-B", "X-A"}));
  EXPECT_EQ(e.env_names, (std::vector<std::string>{"A", "Z"}));
}

// A user before the host marks a url, but an "@" in its fragment does not. Telling words match
// without case and known token prefixes suffice. A long enough unbroken run also counts; the
// shorter run does not, nor does the one that a "!" interrupts.
TEST(McpEntry, LooksLikeSecret) {
  struct Case {
    std::string_view text;
    bool secret;
  } cases[] = {
      {"https://u@h/x", true},   {"https://h/x#a@b", false}, {"MY_API_KEY", true},    {"--Bearer", true},
      {"ghp_x", true},           {"xoxb-1", true},           {"plain", false},        {"@scope/name", false},
      {std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), true}, {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa!a", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looks_like_secret(c.text), c.secret) << c.text;
}

// Names are compared without case, so "GitHub" and "github" are one server when they run the same
// thing. The two "web" entries point to different urls and stay apart, which makes three.
TEST(McpEntry, MergeKeepsFirstNameAndJoinsSources) {
  auto a = build(R"({"command":"npx","args":["@a/mcp"]})", "GitHub");
  auto b = build(R"({"command":"npx","args":["@a/mcp"],"env":{"T":"1"}})", "github");
  // Gives b a source different from a's, so both are expected in the merged entry.
  b.sources[0].tool = "cursor";
  auto c = build(R"({"url":"https://one"})", "web");
  auto d = build(R"({"url":"https://two"})", "web");
  auto merged = merge_mcp_entries({a, b, c, d});
  ASSERT_EQ(merged.size(), 3u);
  EXPECT_EQ(merged[0].name, "GitHub");
  EXPECT_EQ(merged[0].sources.size(), 2u);
  // The mark comes from b, whose env is its only difference in settings from a, so merging must
  // keep a mark that either side has.
  EXPECT_TRUE(merged[0].uses_secrets);
  EXPECT_EQ(merged[0].env_names, std::vector<std::string>{"T"});
}

// Comments go but the newline ending a line comment stays, and so do the blanks around them. A
// comma is removed when just white space separates it from a closing bracket. Comment signs inside
// strings are left alone, even after an escaped quote, and an unclosed block comment swallows the
// rest.
TEST(StripJsonc, Table) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {"{\"a\": 1, // c\n \"b\": [1,2,] /* x */ }", "{\"a\": 1, \n \"b\": [1,2]  }"},
      // The look-ahead does not skip comments: this comma stays.
      {"{\"b\": 2, /* x */ }", "{\"b\": 2,  }"},
      {"{\"u\": \"http://x/*y*/\"}", "{\"u\": \"http://x/*y*/\"}"},
      {"{\"q\": \"a\\\"//b\"}", "{\"q\": \"a\\\"//b\"}"},
      {"{\"a\": 1, // late\n}", "{\"a\": 1, \n}"},
      {"{\"a\": 1 /* open", "{\"a\": 1 "},
      {"// only", ""},
      {"[1,\n\t]", "[1\n\t]"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_jsonc(c.in), c.out) << c.in;
}

TEST(CodexConfig, ServersAndPluginsReadAsPythonReadsThem) {
  TempDir t;
  const std::string text =
      "model = \"o3\"\n"
      "[mcp_servers.zeta]\ncommand = \"npx\"\nargs = [\"-y\", \"@z/mcp\"]\nenv = { TOKEN = \"x\" }\n"
      "[mcp_servers.alpha]\nurl = \"https://alpha.example/mcp\"\nbearer_token_env_var = \"A_TOKEN\"\n"
      "[mcp_servers.broken]\ncommand = 7\n"
      "[plugins.\"p-one\"]\nenabled = true\n";
  // Python reads this file while our reader takes the string, so both see the same text.
  write_file(t / "config.toml", text);
  auto view = read_codex_mcp_document(text);
  // Three servers are written but the one with a number as its command is left out, without
  // failing the others. The rest come sorted by name, alpha before zeta, not in the file's order.
  ASSERT_EQ(view.servers.size(), 2u);
  EXPECT_EQ(view.servers[0].first, "alpha");
  EXPECT_EQ(view.servers[1].first, "zeta");
  EXPECT_EQ(view.servers[1].second.env, NameSet{"TOKEN"});
  EXPECT_EQ(view.plugins, std::vector<std::string>{"p-one"});
  // Python's reader sees the same servers (the broken one included, which
  // ours leaves out for its command's type) and plugins.
  auto r = j8::process::run_capture({"/usr/bin/python3", "-c",
                                     "import sys, tomllib; d = tomllib.load(open(sys.argv[1], 'rb'));"
                                     "print(sorted(d['mcp_servers']), sorted(d['plugins']))",
                                     (t / "config.toml").string()});
  // Needs a Python with tomllib at this path. Should the script fail, its error output appears in
  // the message.
  EXPECT_EQ(r.out, "['alpha', 'broken', 'zeta'] ['p-one']\n") << r.err;

  // A missing table means no servers, but a value of the wrong type or a table defined twice is an
  // error for the whole document.
  EXPECT_TRUE(read_codex_mcp_document("model = 1\n").servers.empty());
  EXPECT_THROW(read_codex_mcp_document("mcp_servers = 5\n"), j8::Error);
  EXPECT_THROW(read_codex_mcp_document("[mcp_servers]\n[mcp_servers]\n"), j8::Error);
}

// Texts the packaged toml++ mishandles (an unreachable path, failed internal
// assertions) are refused before it sees them; TOML refuses them too, so
// Python's reader decides every case as ours does.
TEST(TomlText, RefusesWhatTomlRefusesBeforeTheParserSeesIt) {
  // Letters beyond ASCII are valid in strings, comments and quoted keys but not in a bare key, and
  // the control byte \x01 is refused even inside a string.
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {"[s]\nk = \"caf\xc3\xa9 \xcf\x8c\" # \xc3\x92 note\nm = '''\n\xc3\x92\n'''\n", true},
      {"[\"t \xc3\xa9\"]\nk = [\n  \"\xc3\x92\", # x\n  'y',\n]\n", true},
      {"[mcp_servers.a]\ncom\xc3\x92mand = \"node\"\n", false},
      {"[\x01\n", false},
      {"k = \"a\x01\"\n", false},
      {"[\n", false},
      {"[[ ]]\n", false},
      {"k = +e0e\"\xcf\x8c]\"\n", false},
  };
  TempDir t;
  for (const auto& c : cases) {
    // Stays true unless parsing throws j8::Error. Another kind of exception would escape and fail
    // the test.
    bool ours = true;
    try {
      (void)parse_toml(c.text);
    } catch (const j8::Error&) {
      ours = false;
    }
    EXPECT_EQ(ours, c.valid) << c.text;
    write_file(t / "case.toml", c.text);
    // The script catches just the TOML error, so any other trouble prints neither word and the
    // comparison below fails.
    auto r = j8::process::run_capture({"/usr/bin/python3", "-c",
                                       "import sys, tomllib\ntry:\n tomllib.load(open(sys.argv[1], 'rb')); print('ok')\n"
                                       "except tomllib.TOMLDecodeError: print('refused')",
                                       (t / "case.toml").string()});
    EXPECT_EQ(r.out, c.valid ? "ok\n" : "refused\n") << c.text << r.err;
  }
}

}  // namespace
}  // namespace j8::agentkit

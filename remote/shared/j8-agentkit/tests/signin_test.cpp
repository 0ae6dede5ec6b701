/*
 * Checks sign-in detection from the allowlist to the final status, and at the end the reader of
 * the Codex model cache. The allowlist tests compare our reader with fixed rows and with Python's,
 * using python_reading and as_python to bring both to JSON. The parser tests hand text straight to
 * the parsers, with no process involved. The CheckSigninStatus tests go through the whole check;
 * where a command is to run, FakeAgent supplies a shell script and an install record, so a case
 * controls both the version seen by the gate and the output seen by the parser.
 */
#include "remote/shared/j8-agentkit/src/discover/signin.hpp"
#include "remote/shared/j8-agentkit/src/codex_models.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fstream>
#include <sstream>

#include "base/process/process.hpp"
#include "remote/shared/j8-agentkit/src/discover/catalogue.hpp"
#include "remote/shared/j8-agentkit/src/discover/programs.hpp"
#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

using testing::TempDir;
using testing::write_file;
using Kind = SignInStatus::Kind;
using Details = std::vector<std::pair<std::string, std::string>>;

std::filesystem::path data_file(std::string_view name) {
  return std::filesystem::path(J8_SOURCE_DIR) / "remote/shared/j8-agentkit/tests/data" / name;
}

// A file that can't be opened gives an empty string, not an error, so a caller that needs the file
// has to check for that.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Python's tomllib reads the same text: its view of every [[agent]] table,
// or "error" when it refuses the text.
boost::json::value python_reading(const std::filesystem::path& file) {
  // The path travels as an argument, so it needs no quoting inside the Python text. Refused TOML
  // prints a JSON string and still exits with 0, so a caller tells refusal from a document by
  // is_string(). Another failure, such as a Python without tomllib, exits with an error and shows
  // up in the check below.
  auto r = j8::process::run_capture(
      {"/usr/bin/python3", "-c",
       "import sys, json, tomllib\n"
       "try:\n    print(json.dumps(tomllib.load(open(sys.argv[1], 'rb'))))\n"
       "except tomllib.TOMLDecodeError:\n    print('\"error\"')\n",
       file.string()});
  EXPECT_TRUE(r.status.success()) << r.err;
  return boost::json::parse(r.out);
}

// Builds the object Python would give for the same table, so the two can be compared as JSON
// values. Key order plays no part in that comparison, and an unsigned timeout equals the signed
// number the JSON parser yields.
boost::json::value as_python(const AllowEntry& e) {
  auto texts = [](const std::vector<std::string>& v) {
    boost::json::array a;
    for (const auto& s : v) a.emplace_back(s);
    return a;
  };
  boost::json::object o{{"id", e.id},
                        {"argv", texts(e.argv)},
                        {"parser", e.parser},
                        {"min_version", e.min_version},
                        {"verified", texts(e.verified)},
                        {"timeout_ms", e.timeout_ms}};
  // A table without this key has no such key in Python's reading either; writing an empty array
  // would make the two differ.
  if (!e.providers.empty()) o["providers"] = texts(e.providers);
  o["network"] = e.network;
  o["note"] = e.note;
  return o;
}

TEST(Allowlist, EmbeddedTextParsesIntoTheEightEntries) {
  auto entries = embedded_allowlist();
  // Has to stop the test on a mismatch, as the loop below indexes eight entries without a further
  // check.
  ASSERT_EQ(entries.size(), 8u);
  struct Row {
    std::string_view id, parser, min_version;
    std::vector<std::string> argv;
    std::uint64_t timeout_ms;
    // Only the number of providers is compared. In these rows it is non-zero just where argv holds
    // "{provider}".
    std::size_t providers;
  } rows[] = {
      {"claude", "claude_json", "2.1.0", {"auth", "status"}, 15000, 0},
      {"codex", "codex_text", "0.150.0", {"login", "status"}, 15000, 0},
      {"cursor", "cursor_text", "2026.10.14", {"status"}, 15000, 0},
      {"gh", "gh_text", "2.40.0", {"auth", "status"}, 15000, 0},
      {"opencode", "opencode_providers", "1.14.19", {"providers", "list"}, 15000, 0},
      {"amp", "amp_accounts", "0.0.1", {"account", "list"}, 15000, 0},
      {"grok-build", "grok_models", "1.0.0", {"models"}, 15000, 0},
      {"pi", "pi_auth_json", "1.2.0", {"auth", "check", "--provider", "{provider}", "--json", "--no-refresh"}, 10000, 5},
  };
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(rows[i].id);
    EXPECT_EQ(entries[i].id, rows[i].id);
    EXPECT_EQ(entries[i].parser, rows[i].parser);
    EXPECT_EQ(entries[i].min_version, rows[i].min_version);
    EXPECT_EQ(entries[i].argv, rows[i].argv);
    EXPECT_EQ(entries[i].timeout_ms, rows[i].timeout_ms);
    EXPECT_EQ(entries[i].providers.size(), rows[i].providers);
    EXPECT_FALSE(entries[i].note.empty());
  }
  EXPECT_EQ(entries[1].verified, std::vector<std::string>{"0.162.1"});
  // Every entry's minimum is a version, so the gate can pass at all.
  for (const auto& e : entries) EXPECT_TRUE(parse_version(e.min_version)) << e.id;
}

TEST(Allowlist, PythonReadsTheEmbeddedTextAlike) {
  TempDir t;
  write_file(t / "status-commands.toml", embedded_allowlist_text());
  auto py = python_reading(t / "status-commands.toml");
  boost::json::array ours;
  for (const auto& e : embedded_allowlist()) ours.push_back(as_python(e));
  ASSERT_TRUE(py.is_object());
  // Compares the whole arrays, so order counts, and so does a key that our reader drops: adding
  // one to the embedded text fails here, though the fixture test below lets it pass.
  EXPECT_EQ(py.at("agent"), boost::json::value(ours));
}

// The fixtures: what our reader and Python's make of each.
TEST(Allowlist, FixturesReadAlikeByBothReaders) {
  struct Case {
    std::string_view file;
    // Two flags, because text can be valid TOML and still be no allowlist: a missing note or a
    // negative timeout passes Python and is refused by our reader, while a duplicate key is
    // refused by both.
    bool ours_accepts;
    bool python_accepts;  // as TOML at all
  } cases[] = {
      {"allowlist_extra_key.toml", true, true},
      {"allowlist_missing_note.toml", false, true},
      {"allowlist_negative_timeout.toml", false, true},
      {"allowlist_quoted_timeout.toml", false, true},
      {"allowlist_duplicate_key.toml", false, false},
      {"allowlist_unicode.toml", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto text = read_file(data_file(c.file));
    // Catches a fixture that wasn't found, which read_file returns as empty text.
    ASSERT_FALSE(text.empty());
    auto py = python_reading(data_file(c.file));
    EXPECT_EQ(!py.is_string(), c.python_accepts);
    std::vector<AllowEntry> entries;
    bool accepted = true;
    try {
      entries = parse_allowlist(text);
    } catch (const j8::Error& e) {
      accepted = false;
      // A refusal has to say where it happened, so the message must contain the word "line".
      EXPECT_NE(std::string(e.what()).find("line"), std::string::npos) << e.what();
    }
    EXPECT_EQ(accepted, c.ours_accepts);
    if (accepted && c.python_accepts) {
      auto agents = py.at("agent").as_array();
      ASSERT_EQ(agents.size(), entries.size());
      for (std::size_t i = 0; i < entries.size(); ++i) {
        auto want = agents[i].as_object();
        auto got = as_python(entries[i]).as_object();
        // Walks our keys only. The extra key that Python keeps in allowlist_extra_key.toml is
        // therefore ignored, while a key of ours that Python lacks makes at() throw.
        for (const auto& [k, v] : got) EXPECT_EQ(want.at(k), v) << k;
      }
    }
  }
}

// The rows also fix the awkward inputs. A blank stdout makes codex_text look at stderr, where a
// warning line ahead of the answer does no harm, but an unknown line ahead of it on stdout is an
// error. The count 4294967296 is 2^32: cut to 32 bits it would become 0 and pass for signed out,
// so the row demands an error instead.
TEST(StatusParsers, Table) {
  struct Case {
    std::string_view parser, out, err;
    bool keep;
    Kind kind;
    std::optional<std::string> method, plan, identity;
    Details details;
    // Empty unless kind is error.
    std::string reason;
  } cases[] = {
      {"codex_text", "\n\nLogged in using ChatGPT\n", "", false, Kind::signed_in, "chatgpt", {}, {}, {}, ""},
      {"codex_text", "Logged in using an API key - sk-****\n", "", false, Kind::signed_in, "api_key", {}, {}, {}, ""},
      {"codex_text", "", "Not logged in\n", false, Kind::signed_out, {}, {}, {}, {}, ""},
      {"codex_text", "  \n", "WARNING: proceeding, even though ...\nNot logged in\n", false, Kind::signed_out, {}, {},
       {}, {}, ""},
      {"codex_text", "Something else\nNot logged in", "", false, Kind::error, {}, {}, {}, {},
       "unrecognized `codex login status` output"},
      {"claude_json", "{\"loggedIn\": false, \"authMethod\": \"none\"}", "", false, Kind::signed_out, {}, {}, {}, {}, ""},
      {"claude_json",
       "{\"loggedIn\": true, \"authMethod\": \"claude.ai\", \"subscriptionType\": \"max\", \"configDirectory\": \"/c\", "
       "\"email\": \"a@b.c\"}",
       "", false, Kind::signed_in, "claude.ai", "max", {}, {{"configDirectory", "/c"}}, ""},
      {"claude_json", "{\"loggedIn\": true, \"email\": \"a@b.c\", \"apiProvider\": \"firstParty\"}", "", true,
       Kind::signed_in, {}, {}, "a@b.c", {{"apiProvider", "firstParty"}}, ""},
      {"claude_json", "not json", "", false, Kind::error, {}, {}, {}, {}, "claude auth status did not print JSON"},
      {"cursor_text", "Logged in as (me@example.com)\n", "", true, Kind::signed_in, "cursor", {}, "me@example.com", {},
       ""},
      {"cursor_text", "Logged in as (me@example.com)\n", "", false, Kind::signed_in, "cursor", {}, {}, {}, ""},
      {"cursor_text", "Not logged in\nLogged in as x@y", "", false, Kind::signed_out, {}, {}, {}, {}, ""},
      {"cursor_text", "hello", "", false, Kind::error, {}, {}, {}, {}, "unrecognized `cursor-agent status` output"},
      {"grok_models", "Not logged in. Once logged in you can...", "", false, Kind::signed_out, {}, {}, {}, {}, ""},
      {"grok_models", "Authenticated as someone\nmodels:", "", false, Kind::signed_in, "grok.com", {}, {}, {}, ""},
      {"grok_models", "", "", false, Kind::error, {}, {}, {}, {}, "`grok models` did not say whether you are signed in"},
      {"opencode_providers", "\xe2\x94\x82\n\xe2\x94\x94  2 credentials\n", "", false, Kind::signed_in, "provider", {},
       {}, {{"credentials", "2"}}, ""},
      {"opencode_providers",
       "\xe2\x94\x8c  Credentials \x1b[90m~/.local/share/opencode/auth.json\n\xe2\x94\x82\n\xe2\x94\x94  0 credentials\n\n\x1b[0m",
       "", false, Kind::signed_out, {}, {}, {}, {}, ""},
      {"opencode_providers", "\xe2\x94\x94  1 credential\n", "", false, Kind::signed_in, "provider", {}, {},
       {{"credentials", "1"}}, ""},
      {"opencode_providers", "\xe2\x94\x94  4294967296 credentials\n", "", false, Kind::error, {}, {}, {}, {},
       "unrecognized `opencode providers list` output"},
      {"pi_auth_json", "{\"status\": \"ready\", \"x\": 1}", "", false, Kind::signed_in, "provider", {}, {}, {}, ""},
      {"pi_auth_json", "{\"status\": \"login required\"}", "", false, Kind::signed_out, {}, {}, {}, {}, ""},
      {"pi_auth_json", "ready", "", false, Kind::error, {}, {}, {}, {}, "unrecognized `pi auth check` output"},
      {"amp_accounts", "No saved accounts.\n", "", false, Kind::signed_out, {}, {}, {}, {}, ""},
      {"amp_accounts", "a@x\nb@y\n", "", false, Kind::signed_in, "amp", {}, {}, {{"accounts", "2"}}, ""},
      {"amp_accounts", "", "", false, Kind::signed_out, {}, {}, {}, {}, ""},
      {"nope", "x", "", false, Kind::error, {}, {}, {}, {}, "unknown parser nope"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.parser) + ": " + std::string(c.out) + std::string(c.err));
    auto s = parse_status_output(c.parser, c.out, c.err, c.keep);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.method, c.method);
    EXPECT_EQ(s.plan, c.plan);
    EXPECT_EQ(s.identity, c.identity);
    EXPECT_EQ(s.details, c.details);
    EXPECT_EQ(s.reason, c.reason);
  }
}

TEST(GhAuthStatus, Table) {
  const std::string two_hosts =
      "github.com\n"
      "  \xe2\x9c\x93 Logged in to github.com account octo (keyring)\n"
      "  - Active account: false\n"
      "  - Git operations protocol: https\n"
      "  - Token: gho_************************************\n"
      "  - Token scopes: 'gist', 'read:org', 'repo'\n"
      "\n"
      "  \xe2\x9c\x93 Logged in to ghe.example.com account cat (GH_TOKEN)\n"
      "  - Active account: true\n"
      "  - Token scopes: none\n";
  auto accounts = parse_gh_auth_status(two_hosts, false);
  ASSERT_EQ(accounts.size(), 2u);
  EXPECT_EQ(accounts[0].scopes, (std::vector<std::string>{"gist", "read:org", "repo"}));
  // The second argument was false, so the login is dropped at parsing and never reaches the picked
  // status.
  EXPECT_FALSE(accounts[0].login);
  // The account marked active wins over the one listed first: octo comes first but is inactive, so
  // the result describes the second host.
  auto s = pick_gh_account(accounts);
  EXPECT_EQ(s.kind, Kind::signed_in);
  EXPECT_EQ(s.method, "GH_TOKEN");
  // "Token scopes: none" becomes an empty value, not the word "none", and the key stays in the
  // details.
  EXPECT_EQ(s.details, (Details{{"host", "ghe.example.com"}, {"scopes", ""}}));

  auto kept = parse_gh_auth_status(two_hosts, true);
  EXPECT_EQ(kept[0].login, "octo");
  EXPECT_EQ(kept[0].source, "keyring");

  // No token text survives, in any letter case, on any kind of line.
  auto leaky = parse_gh_auth_status("\xe2\x9c\x93 Logged in to GHP_abc account x (y)\nLogged in to h (GITHUB_PAT_1)\n", true);
  // The first line has the full shape of an account line, so it is the marker in its host that
  // drops it, and the whole account goes rather than that one field.
  EXPECT_TRUE(leaky.empty());

  // A line without an account name and source makes no account, and neither does the closing
  // sentence, though it contains "logged into".
  EXPECT_TRUE(parse_gh_auth_status("\xe2\x9c\x93 Logged in to h\nYou are NOT logged into any GitHub hosts.", true).empty());
  auto failed = parse_gh_auth_status("X Failed to log in to github.com using token (GH_TOKEN)\n", false);
  // A failed login is still recorded, with logged_in false, and picking from such accounts gives
  // signed out.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_FALSE(failed[0].logged_in);
  EXPECT_EQ(pick_gh_account(failed).kind, Kind::signed_out);
  // Details before the first account line belong to nobody.
  EXPECT_TRUE(parse_gh_auth_status("- Active account: true\n", false).empty());
}

// A fake agent whose status command prints what the case asks.
struct FakeAgent {
  TempDir dir;
  AgentEnv env;
  AgentInstall install;
  // The default version lies above the minimum of 1.0 used by the tests that don't set their own,
  // so the version gate lets those through.
  explicit FakeAgent(std::string_view body, std::string version = "2.1.123") {
    write_file(dir / "bin/claude", "#!/bin/sh\n" + std::string(body), true);
    // The script's folder comes first on PATH. The system folders stay behind it, as a script may
    // call a program such as sleep.
    env = build_agent_env_from({{"HOME", dir.path().string()}, {"PATH", (dir / "bin").string() + ":/usr/bin:/bin"}},
                               "dev");
    install.path = tilde_path(dir / "bin/claude", env.home);
    install.version = std::move(version);
    install.primary = true;
  }
};

// Fills AllowEntry by position, so the order here must follow the order of its fields. The last
// two values are the same for every entry built this way, as no test here varies them.
AllowEntry entry(std::string id, std::vector<std::string> argv, std::string parser, std::string min_version,
                 std::vector<std::string> verified, std::uint64_t timeout_ms, std::vector<std::string> providers = {}) {
  return {std::move(id), std::move(argv), std::move(parser), std::move(min_version), std::move(verified), timeout_ms,
          std::move(providers), "none", "test"};
}

TEST(CheckSigninStatus, GatesAndRuns) {
  const auto& claude = *agent_descriptor("claude");
  // The rows that must be stopped by a gate use this body too. If a gate let one through, the
  // script would report signed in and the row would fail on its kind.
  const std::string signed_in_json = "echo '{\"loggedIn\": true, \"authMethod\": \"claude.ai\"}'\n";
  struct Case {
    std::string_view what;
    std::string body;
    // Empty means the version could not be found out, which stops the check before the command,
    // just as a version that is too old does. A minimum that is no version, such as "latest", also
    // stops it: no installed version counts as new enough.
    std::optional<std::string> version;
    std::vector<AllowEntry> allowlist;
    Kind kind;
    std::string reason;
    // Set when the command ran on a version newer than the verified ones: 2.1.500 against 2.1.123
    // sets it, with the unreadable "bad" passed over. 2.1.123 against 3.0 doesn't, nor does an
    // empty list. Missing parts count as zero, so v2.1 equals the verified 2.1.0.
    bool unverified;
  } cases[] = {
      {"verified version", signed_in_json, "2.1.123", {entry("claude", {"auth", "status"}, "claude_json", "2.1.0", {"2.1.123"}, 5000)}, Kind::signed_in, "", false},
      {"newer than verified", signed_in_json, "2.1.500", {entry("claude", {"auth", "status"}, "claude_json", "2.1.0", {"2.1.123", "bad"}, 5000)}, Kind::signed_in, "", true},
      {"leading v and two parts", signed_in_json, "v2.1", {entry("claude", {"auth", "status"}, "claude_json", "2.1.0", {"2.1.0"}, 5000)}, Kind::signed_in, "", false},
      {"older", signed_in_json, "2.0.99-rc1", {entry("claude", {}, "claude_json", "2.1.0", {}, 5000)}, Kind::unknown,
       "version 2.0.99-rc1 is older than 2.1.0 (status command not verified safe there)", false},
      {"minimum without a version", signed_in_json, "2.1.0", {entry("claude", {}, "claude_json", "latest", {}, 5000)}, Kind::unknown,
       "version 2.1.0 is older than latest (status command not verified safe there)", false},
      {"no version", signed_in_json, std::nullopt, {entry("claude", {}, "claude_json", "2.1.0", {}, 5000)}, Kind::unknown,
       "version unknown, so the status command is not run", false},
      {"no entry", signed_in_json, "2.1.123", {}, Kind::unknown, "no S2-verified status command for this agent", false},
      {"stderr only", "echo '{\"loggedIn\": false}' >&2\n", "2.1.123", {entry("claude", {}, "claude_json", "2.1.0", {}, 5000)}, Kind::signed_out, "", false},
      {"time-out", "exec sleep 30\n", "2.1.123", {entry("claude", {}, "claude_json", "2.1.0", {}, 300)}, Kind::error,
       "status command timed out after 300 ms", false},
      {"arguments as listed", "[ \"$1 $2\" = 'auth status' ] && echo '{\"loggedIn\": true}'\n", "2.1.123",
       {entry("claude", {"auth", "status"}, "claude_json", "2.1.0", {"3.0"}, 5000)}, Kind::signed_in, "", false},
      {"fixed environment", "[ \"$BROWSER\" = /nonexistent/j8-no-browser ] && [ \"$CI\" = 1 ] && echo '{\"loggedIn\": true}'\n",
       "2.1.123", {entry("claude", {}, "claude_json", "2.1.0", {"3.0"}, 5000)}, Kind::signed_in, "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeAgent fake(c.body);
    // Replaces the constructor's version, which is a plain string and so can't express the row
    // without one.
    fake.install.version = c.version;
    auto s = check_signin_status(fake.env, c.allowlist, claude, fake.install, {});
    EXPECT_EQ(s.kind, c.kind) << s.reason;
    EXPECT_EQ(s.reason, c.reason);
    EXPECT_EQ(s.unverified, c.unverified);
    if (s.kind == Kind::signed_out) EXPECT_EQ(s.hint, "claude auth login");
  }
}

TEST(CheckSigninStatus, FixedReasonsWithoutAnEntry) {
  AgentInstall install;
  // There is no program at this path, so the reasons below can't come from running one. The agents
  // asked about have no entry in the embedded list; giving one of them an entry would send it down
  // the version and run path and change its reason.
  install.path = "/nonexistent";
  install.version = "1.0.0";
  AgentEnv env = build_agent_env_from({{"HOME", "/nonexistent"}}, "dev");
  auto allow = embedded_allowlist();
  EXPECT_EQ(check_signin_status(env, allow, *agent_descriptor("muse"), install, {}).reason,
            "Duru Dori has no status command; `muse serve` reports it when a chat starts");
  EXPECT_EQ(check_signin_status(env, allow, *agent_descriptor("gemini"), install, {}).reason,
            "Gemini CLI has no non-interactive status command (S1 10-14); it reports sign-in over ACP when a chat starts");
  EXPECT_EQ(check_signin_status(env, allow, *agent_descriptor("github-copilot-cli"), install, {}).reason,
            "Copilot CLI has no status command; it reports sign-in over ACP when a chat starts");
  EXPECT_EQ(check_signin_status(env, allow, *agent_descriptor("kimi"), install, {}).reason,
            "no S2-verified status command for this agent");
}

TEST(CheckSigninStatus, ProvidersReplaceOnlyTheWholePlaceholder) {
  // Ready for "openai" only; records every argument vector it was run with.
  TempDir log;
  // "$*" joins the arguments with spaces, one line per run, and "$2" is the provider, because it
  // is the second item of the argv below. The log sits in a folder of its own, apart from the
  // fake's.
  FakeAgent fake(
      "echo \"$*\" >> '" + (log / "calls").string() + "'\n"
      "if [ \"$2\" = openai ]; then echo '{\"status\":\"ready\"}'; else echo '{\"status\":\"login required\"}'; fi\n");
  // auto with braces makes an initializer_list here, whose entries live as long as this variable
  // does. The installed 2.1.123 passes the minimum of 1.0 and lies below the verified 9, so
  // nothing but the providers decides the result.
  auto allow = {entry("claude", {"check", "{provider}", "x{provider}"}, "pi_auth_json", "1.0", {"9"}, 5000,
                      {"anthropic", "openai", "google"})};
  auto s = check_signin_status(fake.env, allow, *agent_descriptor("claude"), fake.install, {});
  // One ready provider is enough for signed in, and the details name just the ready ones.
  EXPECT_EQ(s.kind, Kind::signed_in);
  EXPECT_EQ(s.method, "provider");
  EXPECT_EQ(s.details, (Details{{"providers", "openai"}}));
  // One run per provider, in list order. The ready answer for openai doesn't end the round, as
  // google is still asked, and "x{provider}" is passed on unchanged.
  EXPECT_EQ(read_file(log / "calls"),
            "check anthropic x{provider}\ncheck openai x{provider}\ncheck google x{provider}\n");
}

TEST(CheckSigninStatus, MissingProgramIsAnError) {
  FakeAgent fake("exit 0\n");
  // The version still passes the gate, so the start is really tried. The failure has to come back
  // as a status, unlike run_with_timeout, which throws for a missing program.
  fake.install.path = (fake.dir / "bin/gone").string();
  auto s = check_signin_status(fake.env, {entry("claude", {}, "claude_json", "1.0", {}, 5000)},
                               *agent_descriptor("claude"), fake.install, {});
  EXPECT_EQ(s.kind, Kind::error);
  // Only the beginning is compared, since the rest depends on the error behind it.
  EXPECT_TRUE(s.reason.starts_with("could not run the status command: ")) << s.reason;
}

}  // namespace
}  // namespace j8::agentkit

namespace j8::agentkit {
namespace {

TEST(CodexModelsCache, Table) {
  struct Case {
    std::string_view bytes;
    // Empty both for a refused cache and for one that lists no models, so a caller can't tell the
    // two apart. In the first row the hidden model and the one without a slug are left out while
    // the rest stay, and a null display name counts as having none.
    std::vector<CodexModel> models;
  } cases[] = {
      {R"({"models":[{"slug":"gpt-5","display_name":"GPT-5"},{"slug":"h","visibility":"hide"},{"display_name":"x"},)"
       R"({"slug":"o3","visibility":"list","display_name":null}]})",
       {{"gpt-5", "GPT-5"}, {"o3", std::nullopt}}},
      // One model of a wrong type refuses the whole cache.
      {R"({"models":[{"slug":"gpt-5"},{"slug":"o3","display_name":7}]})", {}},
      {R"({"models":[{"slug":"a"}]} trailing)", {}},
      {R"({"models":{}})", {}},
      {R"([1,2])", {}},
      {" {\"models\":[]} \n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(codex_models_from_cache(c.bytes), c.models) << c.bytes;
}

}  // namespace
}  // namespace j8::agentkit

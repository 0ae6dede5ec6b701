/*
 * Checks how agent accounts are stored, checked and turned into a launch environment, and how the
 * agent settings file is read and changed. The tests that touch disk work in a temporary folder:
 * they put down a file or start empty, open the store or the settings there, call it, and compare
 * both the returned values and the files left behind. Keys go to an in-memory keystore, which some
 * tests also hold themselves so they can look behind the store. Refusals are compared by exact
 * text or by error kind, so rewording a message means changing its row here. Most of the cases sit
 * in tables, and a row's result may depend on the rows before it where one store serves the whole
 * table.
 */
#include "j8/daemon/agents/accounts.hpp"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/json/record.hpp"
#include "base/json/writer.hpp"
#include "j8/daemon/agents/account_checks.hpp"
#include "j8/daemon/agents/account_share.hpp"
#include "j8/daemon/agents/agent_settings.hpp"

namespace j8::daemon::agents {
namespace {

namespace bj = boost::json;
namespace stdfs = std::filesystem;

using fs::test::TempDir;

std::string slurp(const stdfs::path& p) { return fs::test::read_file(p); }

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller opens a store on it. Binary mode keeps the bytes exact, as later checks
// compare whole files. The parent folder must exist already; a failed open is not reported here.
void put(const stdfs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

// A keystore that refuses everything, or an ordinary one in memory.
AgentKeyStore keys(std::shared_ptr<platform::Keystore> k = platform::memory_keystore()) { return AgentKeyStore(k); }

bj::value parse(std::string_view t) { return json::from_json<bj::value>(t); }

// Ids in the order list() gives them, so callers can compare the order as well as the content.
std::vector<std::string> ids(const AgentAccounts& s) {
  std::vector<std::string> out;
  // Held in a local because as_array() refers into the value; looping straight over a temporary
  // list would leave the loop reading a destroyed object.
  const bj::value list = s.list();
  for (const auto& v : list.as_array()) out.emplace_back(v.as_object().at("id").as_string());
  return out;
}

// Runs f and returns the kind of the ApiError it throws. Another exception type is not caught and
// fails the test by itself.
ApiErrorKind kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ApiError& e) {
    return e.kind();
  }
  // Without this recorded failure, a call that throws nothing would pass a test that expects
  // Internal, the value returned below.
  ADD_FAILURE() << "no ApiError";
  return ApiErrorKind::Internal;
}

// Like kind_of, but a call that throws nothing gives a marker text instead of a recorded failure.
// The caller's comparison with the expected message then fails and shows the marker.
std::string message_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const ApiError& e) {
    return e.what();
  }
  return "(no ApiError)";
}

// What opening makes of accounts.json as it is on disk.
TEST(AccountStore, OpeningFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // none: no file
    std::vector<std::string> ids;     // after the two built-in ones
    bool migrated;                    // a backup and a version-2 file were written
    bool set_aside;                   // the file was moved to accounts.json.corrupt
  };
  // The oldest shape: no version number, and `kind` where version 2 has `auth`.
  const std::string first = R"({"accounts":[{"id":"a","tool":"codex","kind":"api_key","label":"x"}]})";
  // Missing fields are tolerated only while migrating: the version 1 row has neither provider nor
  // auth and is accepted, while the version 2 row without a provider makes the whole file
  // unreadable. One bad element is enough to set the file aside; the rest is not loaded around it.
  const Case cases[] = {
      {"no file", std::nullopt, {}, false, false},
      {"first format", first, {"a"}, true, false},
      {"version 1 migrates", R"({"version":1,"accounts":[{"id":"b","tool":"claude","label":"y"}]})", {"b"}, true, false},
      {"version 2 is not migrated", R"({"version":2,"accounts":[{"id":"c","tool":"claude","auth":"api_key","label":"z"}]})",
       {}, false, true},
      {"subscription reads as subscription_login",
       R"({"version":2,"accounts":[{"id":"d","tool":"claude","provider":"anthropic","auth":"subscription","label":"d"}]})",
       {"d"}, false, false},
      {"not JSON", "{\"accounts\": [", {}, false, true},
      {"unknown tool", R"({"version":2,"accounts":[{"id":"e","tool":"vim","provider":"anthropic","auth":"api_key","label":"e"}]})",
       {}, false, true},
      {"elements that are not objects stay and fail", R"({"accounts":[5]})", {}, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so a backup or a set-aside file from one row cannot satisfy the
    // check of the next.
    TempDir d;
    const auto file = d.path() / "accounts.json";
    if (c.file) put(file, *c.file);
    auto store = AgentAccounts::open(d.path(), keys());
    // The two built-in accounts come first whatever the file holds, even when it cannot be read.
    std::vector<std::string> want = {"claude-system", "codex-system"};
    want.insert(want.end(), c.ids.begin(), c.ids.end());
    EXPECT_EQ(ids(*store), want);
    // Compared with the flag rather than only checked when true, so a backup that appears without
    // a migration fails too.
    EXPECT_EQ(stdfs::exists(d.path() / "accounts.json.pass2.bak"), c.migrated);
    if (c.migrated) {
      EXPECT_EQ(slurp(d.path() / "accounts.json.pass2.bak"), *c.file);
      auto written = parse(slurp(file));
      EXPECT_EQ(written.at("version"), 2);
      // A migrated account is written with its full set of 18 members, though the source records
      // have only three or four. Adding or dropping a stored field changes this number.
      EXPECT_EQ(written.at("accounts").at(0).as_object().size(), 18u);
    }
    EXPECT_EQ(stdfs::exists(d.path() / "accounts.json.corrupt"), c.set_aside);
    if (c.set_aside) {
      // What the person had survives the next save.
      EXPECT_EQ(slurp(d.path() / "accounts.json.corrupt"), *c.file);
      // Creating an account makes the store write accounts.json again; the set-aside copy must
      // still hold the original bytes afterwards.
      store->create({.tool = AcctTool::claude, .label = "new"});
      EXPECT_EQ(slurp(d.path() / "accounts.json.corrupt"), *c.file);
    }
    if (!c.file) EXPECT_FALSE(stdfs::exists(file)) << "opening writes nothing";
  }
}

// The stored record names no provider, so it comes from the tool (codex gives openai), and the old
// `kind` becomes `auth`.
TEST(AccountStore, MigratedAccountReadsWithProviderAndAuth) {
  TempDir d;
  put(d.path() / "accounts.json", R"({"accounts":[{"id":"a","tool":"codex","kind":"api_key","label":"x"}]})");
  // Must be in place before the store opens, because migration happens during open.
  put(d.path() / "accounts.json.pass2.bak", "earlier");
  auto store = AgentAccounts::open(d.path(), keys());
  auto a = store->get("a");
  // An ASSERT, since the lines below dereference the result and must not run on an empty one.
  ASSERT_TRUE(a);
  EXPECT_EQ(a->provider, Provider::openai);
  EXPECT_EQ(a->auth, Auth::api_key);
  EXPECT_EQ(slurp(d.path() / "accounts.json.pass2.bak"), "earlier") << "an existing backup is never overwritten";
}

// One store is used from start to end, so the order of the steps matters: the ids, the defaults
// and the final count all build on the accounts created earlier.
TEST(AccountStore, IdsDefaultsAndLimits) {
  TempDir d;
  auto store = AgentAccounts::open(d.path(), keys());
  // An id is the tool, a dash and the label in lower case, with spaces turned into dashes and the
  // ends trimmed. A label that leaves nothing becomes `account`. The label part is cut to 24
  // characters, so the 30 letters of the fifth row end at x. A taken id gets -2, then -3; "System"
  // gets -2 at once because the built-in claude-system holds the plain id.
  struct Case {
    AcctTool tool;
    const char* label;
    const char* id;
  } cases[] = {
      {AcctTool::codex, "  My Work Account! ", "codex-my-work-account"},
      {AcctTool::codex, "My Work Account", "codex-my-work-account-2"},
      {AcctTool::codex, "my work account", "codex-my-work-account-3"},
      {AcctTool::claude, "***", "claude-account"},
      {AcctTool::claude, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcd", "claude-abcdefghijklmnopqrstuvwx"},
      {AcctTool::claude, "System", "claude-system-2"},
  };
  for (const auto& c : cases) {
    auto made = store->create({.tool = c.tool, .label = c.label});
    EXPECT_EQ(made.account.id, c.id);
    EXPECT_TRUE(stdfs::is_directory(d.path() / "accounts" / c.id));
  }
  // With no default chosen, the tool's built-in account is the default.
  EXPECT_EQ(store->default_account_id(AcctTool::codex), "codex-system");
  store->set_default("codex-my-work-account");
  EXPECT_EQ(store->default_account_id(AcctTool::codex), "codex-my-work-account");
  auto views = store->list().as_array();
  // Index 1 is codex-system, the second built-in account; it loses its default mark once another
  // codex account is chosen.
  EXPECT_EQ(views[1].at("default"), false);
  store->remove("codex-my-work-account");
  EXPECT_EQ(store->default_account_id(AcctTool::codex), "codex-system") << "removing the default forgets it";
  EXPECT_FALSE(stdfs::exists(d.path() / "accounts" / "codex-my-work-account"));
  store->set_default("claude-system-2");
  store->set_default("claude-system");
  // Choosing the built-in account erases the tool's entry instead of storing its id. The codex
  // entry went with the removed account and the claude entry goes here, so the object is empty.
  EXPECT_EQ(parse(slurp(d.path() / "accounts.json")).at("defaults").as_object().size(), 0u);

  // The limit counts stored accounts, not the two built-in ones. Six were created and one removed,
  // so the list has 7 entries and i starts at 5; 27 more creations bring the stored count to
  // exactly 32, and the next one is refused. The equal labels are no obstacle, as each id gets its
  // own number.
  for (int i = int(store->list().as_array().size()) - 2; i < 32; ++i) store->create({.tool = AcctTool::claude, .label = "n"});
  EXPECT_EQ(message_of([&] { store->create({.tool = AcctTool::claude, .label = "one more"}); }),
            "at most 32 accounts; delete one first");
  // A built-in account exists but may not be removed, which is a different error from an id that
  // nobody has.
  EXPECT_EQ(kind_of([&] { store->remove("claude-system"); }), ApiErrorKind::BadRequest);
  EXPECT_EQ(kind_of([&] { store->remove("nobody"); }), ApiErrorKind::NotFound);
}

TEST(AccountStore, KeysLiveInTheKeystoreOnly) {
  TempDir d;
  // The test keeps its own pointer to the keystore the store uses, so it can read entries directly
  // instead of trusting the store's answer.
  std::shared_ptr<platform::Keystore> ks = platform::memory_keystore();
  auto store = AgentAccounts::open(d.path(), keys(ks));
  auto made = store->create(
      {.tool = AcctTool::claude, .auth = Auth::api_key, .label = "Work", .api_key = std::string("sk-test-12345678")});
  // The entry is filed under a fixed service name and the account's id. Changing either would cut
  // existing accounts off from their keys.
  EXPECT_EQ(ks->read("j8-agent-account", made.account.id), "sk-test-12345678");
  // Looks for the start of the key rather than all of it, so a shortened copy in the file would
  // fail as well.
  EXPECT_EQ(slurp(d.path() / "accounts.json").find("sk-test"), std::string::npos);
  EXPECT_EQ(store->api_key(made.account), "sk-test-12345678");
  store->remove(made.account.id);
  EXPECT_EQ(ks->read("j8-agent-account", made.account.id), std::nullopt);

  // A keystore that refuses the key leaves no account and no home behind.
  TempDir e;
  // This keystore fails on use with the given reason, and the reason must reach the caller at the
  // end of the message, after the entry that could not be saved.
  auto refusing = AgentAccounts::open(e.path(), keys(platform::unavailable_keystore("no Secret Service")));
  EXPECT_EQ(message_of([&] {
              refusing->create({.tool = AcctTool::claude, .auth = Auth::api_key, .label = "W",
                                .api_key = std::string("sk-test-12345678")});
            }),
            "cannot store the API key in the OS keystore: saving j8-agent-account/claude-w in the OS keystore: no "
            "Secret Service");
  EXPECT_EQ(ids(*refusing).size(), 2u);
  EXPECT_FALSE(stdfs::exists(e.path() / "accounts" / "claude-w"));
  // A copy of a built-in account under an id with no keystore entry. It was never added to the
  // store, which shows that api_key() works from the account passed in, not from the list.
  Account missing = *builtin_account("claude-system");
  missing.id = "gone";
  missing.auth = Auth::api_key;
  EXPECT_EQ(message_of([&] { store->api_key(missing); }), "the API key for gone is missing from the OS keystore");
}

// The steps share one store: the search by organisation succeeds while one account matches and
// fails once a second one does.
TEST(AccountStore, ResolveFindAndEdit) {
  TempDir d;
  auto store = AgentAccounts::open(d.path(), keys());
  EXPECT_EQ(message_of([&] { store->resolve(AcctTool::codex, std::string("claude-system")); }),
            "account claude-system is a claude account, not codex");
  // No id given means the tool's default account.
  EXPECT_EQ(store->resolve(AcctTool::claude, std::nullopt).id, "claude-system");
  Label acme{std::nullopt, std::string("acme")};
  auto one = store->create({.tool = AcctTool::claude, .label = "one", .workspace = acme}).account;
  // The search trims the text and ignores case, and it looks at the workspace: this account has no
  // org set.
  EXPECT_EQ(store->find_by_org(AcctTool::claude, "  ACME ").id, one.id);
  // This one carries the same label as its org, not its workspace. Both fields are searched, so
  // the name now fits two accounts, and the call refuses to pick one and lists both ids.
  auto two = store->create({.tool = AcctTool::claude, .label = "two", .org = acme}).account;
  EXPECT_EQ(message_of([&] { store->find_by_org(AcctTool::claude, "acme"); }),
            "acme matches several claude accounts (claude-one, claude-two); name one with `account`");

  // An edit touches the fields it names: null clears the workspace, a base_url that is not a
  // string reads as none, and the label is trimmed before it is stored.
  auto edited = store->update(one.id, parse(R"({"workspace":null,"base_url":5,"label":" renamed "})"));
  EXPECT_FALSE(edited.workspace);
  EXPECT_FALSE(edited.base_url);
  EXPECT_EQ(edited.label, "renamed");
  // Unlike base_url, an org of the wrong type is refused rather than read as none.
  EXPECT_EQ(message_of([&] { store->update(one.id, parse(R"({"org":"acme"})")); }), "org must be {label, id}");
  // Even an empty edit is refused, so the check on the account comes before any look at the
  // fields.
  EXPECT_EQ(message_of([&] { store->update("claude-system", parse("{}")); }),
            "the system account is this machine's own login and cannot be edited");
  EXPECT_EQ(message_of([&] { store->update(one.id, parse(R"({"label":""})")); }),
            "label must be 1 to 64 characters without control characters");
  EXPECT_EQ(store->get(one.id)->label, "renamed") << "a refused edit changes nothing";
}

TEST(AccountStore, AdoptedHomes) {
  TempDir d;
  auto store = AgentAccounts::open(d.path(), keys());
  stdfs::create_directories(d.path() / "home" / ".claude-work");
  // A second path to the same folder, used below to show that homes are compared by where they
  // lead and not by their spelling.
  stdfs::create_symlink(d.path() / "home" / ".claude-work", d.path() / "link");
  auto a = store->create({.tool = AcctTool::claude, .label = "work", .adopt_home = d.path() / "home" / ".claude-work"});
  EXPECT_TRUE(a.account.adopted);
  // Two accounts may not share one home, and coming in through the link does not hide that it is
  // taken.
  EXPECT_EQ(kind_of([&] { store->create({.tool = AcctTool::claude, .label = "again", .adopt_home = d.path() / "link"}); }),
            ApiErrorKind::Conflict);
  EXPECT_EQ(store->account_for_home("claude", d.path() / "link", false), a.account.id);
  // With the last argument true, a folder no account owns falls to the tool's built-in account.
  EXPECT_EQ(store->account_for_home("claude", "/elsewhere", true), "claude-system");
  // The folder is known, but only to a claude account; the tool has to match as well.
  EXPECT_EQ(store->account_for_home("gemini", d.path() / "link", false), std::nullopt);
  store->remove(a.account.id);
  EXPECT_TRUE(stdfs::is_directory(d.path() / "home" / ".claude-work")) << "an adopted home is never removed";
}

// A stored account's usage is saved with it in accounts.json. A built-in account has no record
// there, so its usage lives in the open store and a second store on the same folder knows nothing
// of it.
TEST(AccountStore, UsageOfStoredAndBuiltInAccounts) {
  TempDir d;
  auto store = AgentAccounts::open(d.path(), keys());
  auto a = store->create({.tool = AcctTool::claude, .label = "u"}).account;
  UsageObs obs{"2026-01-01T00:00:00.000Z", std::pair{12.5, std::int64_t(1767225600)}, std::nullopt};
  store->set_usage(a.id, obs);
  store->set_usage("claude-system", obs);
  EXPECT_EQ(store->usage_of(a.id), obs);
  EXPECT_EQ(store->usage_of("claude-system"), obs);
  EXPECT_NE(slurp(d.path() / "accounts.json").find("12.5"), std::string::npos);
  EXPECT_EQ(AgentAccounts::open(d.path(), keys())->usage_of("claude-system"), std::nullopt) << "kept in memory only";
}

// What the person is told after adding an account: a shell line that logs
// in once with the account's own folder, quoted for the shell.
TEST(AccountChecks, LoginHints) {
  // Shared by the api_key rows: the text is the same whatever the tool, provider or folder.
  const std::string key = "No login needed: the API key is stored in this machine's keystore and used only for this "
                          "account's agents.";
  // Single quotes keep the shell from expanding anything, so $(id) stays plain text. A single
  // quote inside the folder name closes the string, adds an escaped quote and opens it again: it's
  // becomes 'it'\''s'.
  const struct {
    AcctTool tool;
    Provider provider;
    Auth auth;
    std::optional<std::string> dir;
    std::string want;
  } cases[] = {
      {AcctTool::claude, Provider::anthropic, Auth::subscription_login, "/home/a/.claude-work",
       "Log in once on this machine: CLAUDE_CONFIG_DIR='/home/a/.claude-work' claude  (then run /login)"},
      {AcctTool::claude, Provider::anthropic, Auth::subscription_login, "/home/a/it's",
       "Log in once on this machine: CLAUDE_CONFIG_DIR='/home/a/it'\\''s' claude  (then run /login)"},
      {AcctTool::claude, Provider::anthropic, Auth::subscription_login, "/x/$(id)",
       "Log in once on this machine: CLAUDE_CONFIG_DIR='/x/$(id)' claude  (then run /login)"},
      {AcctTool::codex, Provider::openai, Auth::subscription_login, std::nullopt,
       "Log in once on this machine: CODEX_HOME='' codex login"},
      {AcctTool::gemini, Provider::google, Auth::subscription_login, "/g",
       "Log in once on this machine: GEMINI_CLI_HOME='/g' gemini"},
      {AcctTool::claude, Provider::anthropic, Auth::api_key, "/d", key},
      {AcctTool::codex, Provider::openrouter, Auth::api_key, std::nullopt, key},
      {AcctTool::any, Provider::custom, Auth::api_key, std::nullopt, key},
      {AcctTool::claude, Provider::aws_bedrock, Auth::cloud_profile, std::nullopt,
       "No login needed here: it uses this machine's cloud credentials (AWS profile / gcloud configuration) named in "
       "the account."},
  };
  for (const auto& c : cases) {
    // Built by hand with only these four fields set; the text depends on no store and no keystore.
    Account a;
    a.tool = c.tool;
    a.provider = c.provider;
    a.auth = c.auth;
    a.config_dir = c.dir;
    EXPECT_EQ(login_instructions(a), c.want) << c.dir.value_or("<none>");
  }
}

TEST(AccountChecks, RefusalTexts) {
  // An omitted provider means the tool's own and an omitted auth means a subscription login, so a
  // row names only what it needs to reach its check. `any` has no provider of its own and must
  // name one. The checks run in a fixed order and the first refusal wins, so a new row should be
  // valid up to the check it is meant for. For the key length, "short" has 5 characters, under the
  // minimum of 8.
  struct Case {
    NewAccount account;
    const char* text;
  } cases[] = {
      {{.tool = AcctTool::any, .label = "a"}, "tool `any` needs an explicit `provider`"},
      {{.tool = AcctTool::codex, .provider = Provider::aws_bedrock, .auth = Auth::cloud_profile, .label = "a"},
       "provider aws-bedrock does not work with tool codex"},
      {{.tool = AcctTool::claude, .provider = Provider::openrouter, .label = "a"},
       "a subscription login is the tool's own provider (anthropic); use auth api_key or cloud_profile for openrouter"},
      {{.tool = AcctTool::claude, .auth = Auth::api_key, .label = "a"}, "an api_key account needs `api_key`"},
      {{.tool = AcctTool::claude, .label = "a", .api_key = std::string("sk-12345678")},
       "`api_key` is only for auth api_key"},
      {{.tool = AcctTool::claude, .auth = Auth::api_key, .label = "a", .api_key = std::string("short")},
       "api_key looks invalid (8 to 512 characters, no whitespace)"},
      {{.tool = AcctTool::any, .provider = Provider::custom, .auth = Auth::api_key, .label = "a",
        .api_key = std::string("sk-12345678")},
       "a custom provider needs `key_env`, the environment variable the key is passed as"},
      {{.tool = AcctTool::any, .provider = Provider::custom, .auth = Auth::api_key, .label = "a",
        .key_env = std::string("MY KEY"), .api_key = std::string("sk-12345678")},
       "key_env must be an environment variable name such as MY_API_KEY"},
      // Names the C library, OpenSSL or a loader read code from, though no
      // deny-list names them; lower case; a reserved prefix.
      {{.tool = AcctTool::any, .provider = Provider::custom, .auth = Auth::api_key, .label = "a",
        .key_env = std::string("GCONV_PATH"), .api_key = std::string("sk-12345678")},
       "key_env must be an environment variable name such as MY_API_KEY"},
      {{.tool = AcctTool::any, .provider = Provider::custom, .auth = Auth::api_key, .label = "a",
        .key_env = std::string("ACME_KEY"), .base_url_env = std::string("OPENSSL_CONF"),
        .api_key = std::string("sk-12345678")},
       "base_url_env must be an environment variable name such as MY_API_KEY"},
      {{.tool = AcctTool::any, .provider = Provider::custom, .auth = Auth::api_key, .label = "a",
        .key_env = std::string("acme_api_key"), .api_key = std::string("sk-12345678")},
       "key_env must be an environment variable name such as MY_API_KEY"},
      {{.tool = AcctTool::any, .provider = Provider::custom, .auth = Auth::api_key, .label = "a",
        .key_env = std::string("LD_KEY"), .api_key = std::string("sk-12345678")},
       "key_env must be an environment variable name such as MY_API_KEY"},
      {{.tool = AcctTool::claude, .provider = Provider::gcp_vertex, .auth = Auth::cloud_profile, .label = "a"},
       "gcp-vertex needs cloud.project_id"},
      {{.tool = AcctTool::claude, .auth = Auth::cloud_profile, .label = "a"},
       "cloud_profile is for the aws-bedrock and gcp-vertex providers"},
      {{.tool = AcctTool::claude, .label = "a", .base_url = std::string("file:///etc")},
       "base_url must be an http(s) URL of at most 256 characters"},
      {{.tool = AcctTool::claude, .label = "a", .org = Label{std::string("bad\n"), std::nullopt}},
       "org: labels and ids must be 1 to 64 characters without control characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    TempDir d;
    auto store = AgentAccounts::open(d.path(), keys());
    EXPECT_EQ(message_of([&] { store->create(c.account); }), c.text);
    // Still just the two built-in accounts: a refused account is not added.
    EXPECT_EQ(ids(*store).size(), 2u);
  }
}

// The names without their values, in the order they were set.
std::vector<std::string> names(const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> out;
  for (const auto& [n, v] : set) out.push_back(n);
  return out;
}

TEST(RunEnvironment, ByAccount) {
  TempDir d;
  std::shared_ptr<platform::Keystore> ks = platform::memory_keystore();
  auto store = AgentAccounts::open(d.path(), keys(ks));
  // Written straight to the keystore under the id the accounts below use, because they are built
  // by hand and never pass through create(), which would store the key.
  ks->write("j8-agent-account", "k", "KEY");
  // The variables cleared from an agent's environment unless the account sets them itself. The
  // lists are compared as vectors, so their order counts.
  const std::vector<std::string> all = {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL",
                                        "OPENAI_API_KEY", "CODEX_API_KEY", "OPENAI_BASE_URL", "GEMINI_API_KEY",
                                        "GOOGLE_API_KEY", "OPENROUTER_API_KEY", "AWS_BEARER_TOKEN_BEDROCK",
                                        "CLAUDE_CODE_USE_BEDROCK", "CLAUDE_CODE_USE_VERTEX"};
  auto account = [](AcctTool t, Provider p, Auth a) {
    Account x;
    x.id = "k";
    x.tool = t;
    x.provider = p;
    x.auth = a;
    return x;
  };
  struct Case {
    const char* name;
    Account account;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> remove;
  };
  Account home = account(AcctTool::claude, Provider::anthropic, Auth::subscription_login);
  home.config_dir = "/d/a";
  // PATH may not carry a key: env_for sets nothing for it and reports no error, so the launch goes
  // ahead without the key in its environment.
  Account custom = account(AcctTool::any, Provider::custom, Auth::api_key);
  custom.key_env = "PATH";
  // Stored before names were checked this closely: not set at launch.
  Account loader = account(AcctTool::any, Provider::custom, Auth::api_key);
  loader.key_env = "GCONV_PATH";
  loader.base_url_env = "OPENSSL_CONF";
  loader.base_url = "https://x.example";
  Account plain = account(AcctTool::any, Provider::custom, Auth::api_key);
  plain.key_env = "ACME_API_KEY";
  plain.base_url_env = "ACME_BASE_URL";
  plain.base_url = "https://x.example";
  Account bedrock = account(AcctTool::claude, Provider::aws_bedrock, Auth::cloud_profile);
  // One region fills both AWS_REGION and AWS_DEFAULT_REGION in the expected set; the empty third
  // part adds nothing.
  bedrock.cloud = CloudProfile{std::string("p"), std::string("eu-west-1"), std::nullopt};
  // A name is either set or removed, not both. The openrouter row sets six of the twelve names,
  // one of them to an empty string, and removes the other six; the bedrock row sets one of them
  // and removes eleven. The names in the plain custom row are not among the twelve, so all twelve
  // are still removed.
  const Case cases[] = {
      {"login home", home, {{"CLAUDE_CONFIG_DIR", "/d/a"}}, all},
      {"built-in", *builtin_account("claude-system"), {}, all},
      {"openrouter any",
       account(AcctTool::any, Provider::openrouter, Auth::api_key),
       {{"OPENROUTER_API_KEY", "KEY"},
        {"ANTHROPIC_BASE_URL", "https://openrouter.ai/api"},
        {"ANTHROPIC_AUTH_TOKEN", "KEY"},
        {"ANTHROPIC_API_KEY", ""},
        {"OPENAI_BASE_URL", "https://openrouter.ai/api/v1"},
        {"OPENAI_API_KEY", "KEY"}},
       {"CODEX_API_KEY", "GEMINI_API_KEY", "GOOGLE_API_KEY", "AWS_BEARER_TOKEN_BEDROCK", "CLAUDE_CODE_USE_BEDROCK",
        "CLAUDE_CODE_USE_VERTEX"}},
      {"custom key_env PATH", custom, {}, all},
      {"custom loader variables", loader, {}, all},
      {"custom plain names", plain, {{"ACME_API_KEY", "KEY"}, {"ACME_BASE_URL", "https://x.example"}}, all},
      {"vertex key", account(AcctTool::claude, Provider::gcp_vertex, Auth::api_key), {}, all},
      {"bedrock profile",
       bedrock,
       {{"CLAUDE_CODE_USE_BEDROCK", "1"}, {"AWS_PROFILE", "p"}, {"AWS_REGION", "eu-west-1"},
        {"AWS_DEFAULT_REGION", "eu-west-1"}},
       {"ANTHROPIC_API_KEY", "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_BASE_URL", "OPENAI_API_KEY", "CODEX_API_KEY",
        "OPENAI_BASE_URL", "GEMINI_API_KEY", "GOOGLE_API_KEY", "OPENROUTER_API_KEY", "AWS_BEARER_TOKEN_BEDROCK",
        "CLAUDE_CODE_USE_VERTEX"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentEnv env = store->env_for(c.account);
    EXPECT_EQ(env.set, c.set);
    EXPECT_EQ(env.remove, c.remove);
  }
  // The vertex key row above puts no key in the environment, yet the key is still looked up: under
  // an id with no entry the launch is refused as Unavailable.
  Account vertex = account(AcctTool::claude, Provider::gcp_vertex, Auth::api_key);
  vertex.id = "no-key";
  EXPECT_EQ(kind_of([&] { store->env_for(vertex); }), ApiErrorKind::Unavailable);

  AgentEnv env = store->env_for(home);
  // Applied twice on purpose: the second call must not add a name again, neither to the set list
  // nor to the removed ones. What the account had set stays in front.
  apply_telemetry_opt_out(env, false);
  apply_telemetry_opt_out(env, false);
  EXPECT_EQ(names(env.set), (std::vector<std::string>{"CLAUDE_CONFIG_DIR", "DISABLE_TELEMETRY", "DISABLE_ERROR_REPORTING",
                                                      "DO_NOT_TRACK", "OTEL_SDK_DISABLED", "GEMINI_TELEMETRY_ENABLED"}));
  EXPECT_EQ(std::count(env.remove.begin(), env.remove.end(), "CLAUDE_CODE_ENABLE_TELEMETRY"), 1);
}

// The first part checks how a file is read, the second how changes are accepted and saved.
TEST(AgentSettingsFile, LoadAndPut) {
  // Only the exact string "on" turns the setting on. Another spelling, another type, a missing
  // file or text that is not JSON all read as off, without an error.
  struct Case {
    std::optional<std::string> file;
    bool on;
  } cases[] = {{std::nullopt, false}, {R"({"agent_cli_telemetry":"on"})", true},
               {R"({"agent_cli_telemetry":"ON"})", false}, {R"({"agent_cli_telemetry":true})", false},
               {"not json", false}};
  for (const auto& c : cases) {
    TempDir d;
    if (c.file) put(d.path() / "agent-settings.json", *c.file);
    EXPECT_EQ(AgentSettings::load(d.path())->cli_telemetry(), c.on) << c.file.value_or("(none)");
  }
  TempDir d;
  auto s = AgentSettings::load(d.path());
  struct Put {
    const char* body;
    // The rows run in order against one settings object. The third has two faults and the bad
    // value is the one reported. The last changes nothing and must return the "on" that the row
    // before it stored.
    const char* refusal;  // empty: accepted
  } puts[] = {{"[]", "the body must be a JSON object"},
              {R"({"other":"on"})", "unknown setting other"},
              {R"({"agent_cli_telemetry":5,"other":1})", "agent_cli_telemetry must be \"off\" or \"on\""},
              {R"({"agent_cli_telemetry":"on"})", ""},
              {"{}", ""}};
  for (const auto& p : puts) {
    SCOPED_TRACE(p.body);
    if (*p.refusal) {
      EXPECT_EQ(message_of([&] { s->put(parse(p.body)); }), p.refusal);
    } else {
      EXPECT_EQ(json::write_compact(s->put(parse(p.body))), R"({"agent_cli_telemetry":"on"})");
    }
  }
  // The saved form is indented by two spaces and ends in a newline, and it holds none of the
  // refused changes.
  EXPECT_EQ(slurp(d.path() / "agent-settings.json"), "{\n  \"agent_cli_telemetry\": \"on\"\n}\n");
}

}  // namespace
}  // namespace j8::daemon::agents

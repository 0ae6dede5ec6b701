/*
 * Exercises a provider registry through its public calls, with faked environment and discovery
 * results, so nothing depends on the agents installed on the machine. Most tests fill a shared
 * discovery result, run one pass by hand and check the JSON answer; two let the registry run
 * discovery itself, on a thread or after folder changes. State carries over between passes of one
 * registry, so the notice tests depend on the order of their runs. The last test works in real
 * time and needs several seconds.
 */
#include "j8/daemon/agents/provider_registry.hpp"

#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"

#include <stdlib.h>

#include <boost/json/serialize.hpp>
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace j8::daemon::agents {
namespace {

namespace bj = boost::json;
using agentkit::AgentDiscovery;
using agentkit::AgentInstall;
using agentkit::SignInStatus;
using Kind = SignInStatus::Kind;

// `path` is initialised from `dir`, so `dir` has to stay declared first.
struct TempHome {
  j8::fs::test::TempDir dir;
  std::filesystem::path path = dir.path();
};

// Builds a discovery record with one primary npm install. An id without a descriptor row keeps the
// id as its name, is no tool and gets no hint. A sign-in hint is set only for `signed_out`, a
// reason only for `unknown`.
AgentDiscovery provider(std::string id, std::optional<std::string> version, Kind kind = Kind::signed_out) {
  const auto* row = agentkit::agent_descriptor(id);
  AgentDiscovery d;
  d.id = id;
  d.name = row ? std::string(row->name) : id;
  d.tool = row && row->tool;
  AgentInstall i;
  i.path = "~/.npm-global/bin/" + id;
  i.real_path = "~/.npm-global/lib/node_modules/" + id + "/cli.js";
  i.installer = agentkit::Installer::npm;
  i.version = version;
  i.primary = true;
  d.installs.push_back(i);
  d.version = version;
  d.status.kind = kind;
  if (kind == Kind::signed_out && row) d.status.hint = std::string(row->login_command);
  if (kind == Kind::unknown) d.status.reason = "why";
  return d;
}

// A registry over a home of the test's own, with what "discovery" finds set
// by the test.
struct Fixture {
  TempHome home;
  std::map<std::string, std::string> vars;
  std::shared_ptr<DiscoveryResult> next = std::make_shared<DiscoveryResult>();
  // Created in the constructor body, once `vars` and `next` are ready for the callbacks to
  // capture.
  std::shared_ptr<ProviderRegistry> registry;
  Fixture() {
    vars = {{"HOME", home.path.string()}};
    // The environment callback reads `vars` through `this`, so a test may still change them after
    // construction, but the fixture must not move and must outlive a running pass. The discovery
    // callback holds the same object as `next`: change what it points to, since assigning a new
    // pointer would not reach the registry.
    registry = ProviderRegistry::create(
        "laptop", [this] { return agentkit::build_agent_env_from(vars, "laptop"); },
        [n = next](const agentkit::AgentEnv&) { return *n; });
  }
  // Runs one whole pass on the calling thread. The claim comes first and must be given back by
  // `end_run`, or the next call's claim would fail.
  bj::object discover() {
    EXPECT_TRUE(registry->claim_run());
    registry->run_discovery();
    registry->end_run();
    return registry->to_json();
  }
  bj::object entry(const bj::object& answer, std::string_view id) {
    for (const auto& p : answer.at("providers").as_array()) {
      if (p.at("id").as_string() == id) return p.as_object();
    }
    // A missing id fails the test here; the empty object returned then makes a later `at` throw
    // instead of reading something wrong.
    ADD_FAILURE() << "no provider " << id << " in " << bj::serialize(answer);
    return {};
  }
};

TEST(ProviderRegistry, BeforeTheFirstRun) {
  Fixture f;
  auto a = f.registry->to_json();
  EXPECT_EQ(a.at("device"), "laptop");
  EXPECT_TRUE(a.at("checkedAt").is_null());
  EXPECT_EQ(a.at("refreshing"), false);
  EXPECT_TRUE(a.at("providers").as_array().empty());
  EXPECT_TRUE(a.at("tools").as_array().empty());
  EXPECT_TRUE(a.at("notices").as_array().empty());
  EXPECT_TRUE(f.registry->stale());
}

TEST(ProviderRegistry, OneRunAtATimeAndRefreshOncePerMinute) {
  Fixture f;
  EXPECT_TRUE(f.registry->claim_run());
  EXPECT_FALSE(f.registry->claim_run());
  // The claim is shared: while it is held by hand, spawning a discovery is refused too, and the
  // JSON reports `refreshing`.
  EXPECT_FALSE(f.registry->spawn_discovery());
  EXPECT_TRUE(f.registry->to_json().at("refreshing").as_bool());
  f.registry->end_run();
  EXPECT_TRUE(f.registry->accept_refresh());
  // The first accepted refresh uses up the minute's allowance, even though no run is in progress.
  EXPECT_FALSE(f.registry->accept_refresh());
}

TEST(ProviderRegistry, EntriesToolsAndNotes) {
  Fixture f;
  auto claude = provider("claude", "2.1.328", Kind::signed_in);
  claude.status.plan = "max";
  claude.acp = agentkit::acp_launch_facts("claude", claude.installs[0], nullptr);
  auto codex = provider("codex", "0.150.0");
  // 0.150.0 is below this minimum of 0.159.0, so the entry below is not runnable. No second value
  // is given, and the note falls back to the words `its updater`.
  codex.outdated = records::ProviderTooOld{"0.159.0", std::nullopt};
  auto opencode = provider("opencode", "1.18.33", Kind::unknown);
  opencode.acp = agentkit::acp_launch_facts("opencode", opencode.installs[0], nullptr);
  auto gemini = provider("gemini", "0.64.0", Kind::unknown);
  gemini.acp = agentkit::acp_launch_facts("gemini", gemini.installs[0], nullptr);
  auto pi = provider("pi", "1.2.0", Kind::unknown);
  pi.acp = agentkit::acp_launch_facts("pi", pi.installs[0], nullptr);
  auto gh = provider("gh", "2.88.1", Kind::signed_in);
  gh.status.method = "keyring";
  auto muse_less = provider("kimi", "1.0", Kind::unknown);  // ACP facts withheld: no entry
  f.next->providers = {claude, codex, gemini, opencode, pi, muse_less, gh};
  auto a = f.discover();

  // Seven records go in: kimi has no ACP facts and is dropped, gh is listed under `tools`, which
  // leaves five.
  ASSERT_EQ(a.at("providers").as_array().size(), 5u) << bj::serialize(a);
  auto c = f.entry(a, "claude");
  EXPECT_EQ(c.at("kind"), "claude");
  EXPECT_EQ(c.at("source"), "builtin");
  EXPECT_EQ(c.at("commandLine"),
            "~/.npm-global/bin/claude -p --input-format stream-json --output-format stream-json");
  EXPECT_EQ(c.at("loggedIn"), true);
  EXPECT_EQ(c.at("identity").at("label"), "Claude Max");
  EXPECT_EQ(c.at("runnable"), true);
  EXPECT_EQ(c.at("models").as_array().size(), 3u);
  EXPECT_EQ(c.at("efforts").as_array().size(), 5u);
  EXPECT_EQ(c.at("login").at("state"), "signed_in");

  auto x = f.entry(a, "codex");
  EXPECT_EQ(x.at("runnable"), false);
  EXPECT_EQ(x.at("note"), "Codex 0.150.0 is older than J8 supports (0.159.0 or newer); update it with `its updater`.");
  EXPECT_EQ(x.at("tooOld").at("minVersion"), "0.159.0");
  EXPECT_EQ(x.at("loggedIn"), false);
  EXPECT_EQ(x.at("loginCommand"), "codex login");
  EXPECT_EQ(x.at("commandLine"), "~/.npm-global/bin/codex app-server");

  auto o = f.entry(a, "opencode");
  EXPECT_EQ(o.at("kind"), "acp");
  EXPECT_EQ(o.at("source"), "registry");
  EXPECT_EQ(o.at("note"), "Signs in through the agent itself the first time you chat.");
  EXPECT_EQ(o.at("sessions").at("list"), true);
  EXPECT_EQ(o.at("runnable"), true);
  // An unknown sign-in is null, distinct from the false of signed-out codex, and does not stop the
  // agent from being runnable.
  EXPECT_TRUE(o.at("loggedIn").is_null());

  EXPECT_EQ(f.entry(a, "gemini").at("sessions").at("list"), false);
  auto p = f.entry(a, "pi");
  EXPECT_EQ(p.at("note"), "Pi speaks ACP through a separate adapter (pi-acp) that is not installed by J8 yet.");
  EXPECT_EQ(p.at("runnable"), false);

  auto tools = a.at("tools").as_array();
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0].at("id"), "gh");
  EXPECT_EQ(tools[0].at("loginCommand"), "gh auth login");
  EXPECT_EQ(tools[0].at("login").at("method"), "keyring");
  EXPECT_TRUE(a.at("notices").as_array().empty());  // the first run makes none
  EXPECT_FALSE(f.registry->stale());
}

TEST(ProviderRegistry, SignedOutNoteNamesTheCommand) {
  Fixture f;
  auto codex = provider("codex", "0.169.0");
  // With the hint gone, the note has to find `codex login` somewhere other than in the discovery
  // record.
  codex.status.hint.reset();
  f.next->providers = {codex};
  auto a = f.discover();
  EXPECT_EQ(f.entry(a, "codex").at("note"), "Not signed in. Sign in once in a terminal on this machine: `codex login`.");
}

TEST(ProviderRegistry, CodexModelsFromItsHomeUnderTheBudget) {
  Fixture f;
  std::filesystem::create_directories(f.home.path / "work-codex");
  // The unnamed stream is destroyed at the end of the statement, so the file is complete on disk
  // before discovery starts.
  std::ofstream(f.home.path / "work-codex/models_cache.json")
      << R"({"models":[{"slug":"gpt-5","display_name":"GPT-5"},{"slug":"default"},{"slug":"mini"}]})";
  f.vars["CODEX_HOME"] = "~/work-codex";
  f.next->providers = {provider("codex", "0.169.0")};
  auto models = f.entry(f.discover(), "codex").at("models");
  // The slug `default` is left out, and a model without a display name gets an empty one.
  EXPECT_EQ(models, bj::parse(R"([{"id":"gpt-5","name":"GPT-5"},{"id":"mini","name":""}])"));

  std::ofstream(f.home.path / "work-codex/models_cache.json") << std::string(4 * 1024 * 1024 + 1, ' ');
  // No new discovery runs in between: the models follow the file as it is when the JSON is built.
  // At 4 MiB plus one byte it yields none.
  EXPECT_TRUE(f.entry(f.registry->to_json(), "codex").at("models").as_array().empty());
}

TEST(ProviderRegistry, HomesOfAProvider) {
  Fixture f;
  std::filesystem::create_directories(f.home.path / ".codex/sessions");
  std::filesystem::create_directories(f.home.path / ".codex-work");
  f.next->providers = {provider("codex", "0.169.0")};
  using K = agentkit::HomeSource::Kind;
  agentkit::add_login_home(agentkit::PlatformKind::linux_, "codex", f.home.path / ".codex", {K::default_folder, {}},
                           f.next->homes);
  agentkit::add_login_home(agentkit::PlatformKind::linux_, "codex", f.home.path / ".codex-work",
                           {K::shell_rc, ".zshrc"}, f.next->homes);
  auto homes = f.entry(f.discover(), "codex").at("homes").as_array();
  ASSERT_EQ(homes.size(), 2u);
  EXPECT_EQ(homes[0].at("path"), "~/.codex");
  EXPECT_EQ(homes[0].at("origin"), "default");
  EXPECT_EQ(homes[0].at("accountId"), "codex-system");
  EXPECT_EQ(homes[0].at("looksValid"), true);
  // The key uses the canonical path, so the expectation must resolve symlinks too, as the
  // temporary folder may lie behind one.
  EXPECT_EQ(homes[0].at("instanceKey").as_string(),
            "codex:home:" + std::filesystem::canonical(f.home.path / ".codex").string());
  // A default origin is a plain string, while one found in a shell file is an object that also
  // carries the file's name.
  EXPECT_EQ(homes[1].at("origin"), bj::parse(R"({"shell_rc":".zshrc"})"));
  EXPECT_TRUE(homes[1].at("accountId").is_null());
  EXPECT_EQ(homes[1].at("label"), "work");
}

TEST(ProviderRegistry, NoticesBetweenRuns) {
  Fixture f;
  f.next->providers = {provider("claude", "2.1.300")};
  // The first pass only sets the baseline that later passes are compared with.
  f.discover();
  auto claude2 = provider("claude", "2.1.328");
  AgentInstall copy = claude2.installs[0];
  copy.path = "/usr/bin/claude";
  // The differing real path makes this a second copy rather than another way to the same install.
  copy.real_path = "/usr/lib/claude/cli.js";
  copy.primary = false;
  claude2.installs.push_back(copy);
  f.next->providers = {claude2, provider("codex", "0.169.0")};
  auto a = f.discover();
  std::vector<std::string> texts;
  for (const auto& n : a.at("notices").as_array()) texts.emplace_back(n.at("text").as_string());
  EXPECT_EQ(texts, (std::vector<std::string>{"Another copy of Claude Code 2.1.328 on laptop (/usr/lib/claude/cli.js)",
                                             "Claude Code on laptop was updated to 2.1.328",
                                             "Found Codex 0.169.0 on laptop"}));
  // The same situation again adds nothing; a removal adds its own.
  f.discover();
  f.next->providers = {claude2};
  a = f.discover();
  // Three notices from before, none from the repeated pass, one for the removal.
  ASSERT_EQ(a.at("notices").as_array().size(), 4u);
  EXPECT_EQ(a.at("notices").as_array().back().at("text"), "Codex is no longer installed on laptop");
  EXPECT_EQ(a.at("notices").as_array()[0].at("id").as_string(), records::change_note_id(texts[0]));
}

TEST(ProviderRegistry, NoticeListKeepsTheNewestFifty) {
  Fixture f;
  f.next->providers = {};
  f.discover();
  // The empty pass above is the baseline, so i = 0 yields a found notice and 1 to 50 an update
  // each: 51 in all, one more than is kept.
  for (int i = 0; i < 51; ++i) {
    f.next->providers = {provider("claude", "2.1." + std::to_string(i))};
    f.discover();
  }
  auto notices = f.registry->to_json().at("notices").as_array();
  ASSERT_EQ(notices.size(), 50u);
  EXPECT_EQ(notices.back().at("text"), "Claude Code on laptop was updated to 2.1.50");
}

TEST(ProviderRegistryPieces, LoginJsonAndTimes) {
  EXPECT_EQ(login_json(SignInStatus{}), bj::parse(R"({"state":"not_checked"})"));
  EXPECT_EQ(login_json(SignInStatus::unknown("x")), bj::parse(R"({"state":"unknown","reason":"x"})"));
  EXPECT_EQ(login_json(SignInStatus::error("y")), bj::parse(R"({"state":"error","reason":"y"})"));
}

// The discovery thread clears the running flag after its pass, whatever it found.
TEST(ProviderRegistry, DiscoveryThreadClearsTheFlag) {
  Fixture f;
  ASSERT_TRUE(f.registry->spawn_discovery());
  // Polls for up to 3000 times 10 ms, about 30 seconds, and stops as soon as the flag clears.
  for (int i = 0; i < 3000 && f.registry->running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_FALSE(f.registry->running());
  EXPECT_FALSE(f.registry->to_json().at("checkedAt").is_null());
}

// The watch of the program folders: a burst of changes starts one run once
// they have settled for 2 s; reading a file there starts none.
TEST(ProviderRegistry, ProgramFolderChangesStartOneRunWhenSettled) {
  using Clock = std::chrono::steady_clock;
  using namespace std::chrono_literals;
  TempHome home;
  const auto modules = home.path / ".npm-global/lib/node_modules";
  std::filesystem::create_directories(modules);
  std::ofstream(modules / "README") << "x";
  // Atomic because the discovery callback may run on another thread than the test's; shared
  // ownership keeps the counters alive for as long as the callback exists.
  struct Runs {
    std::atomic<int> count{0};
    std::atomic<Clock::rep> last{0};
  };
  auto runs = std::make_shared<Runs>();
  std::map<std::string, std::string> vars{{"HOME", home.path.string()}};
  auto registry = ProviderRegistry::create(
      "laptop", [vars] { return agentkit::build_agent_env_from(vars, "laptop"); },
      [runs](const agentkit::AgentEnv&) {
        runs->count++;
        runs->last = Clock::now().time_since_epoch().count();
        return DiscoveryResult{};
      });
  async::Runtime rt;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    registry->start();
    co_return;
  }());
  // Returns once at least `n` runs have begun and none is in progress, or at the limit. The caller
  // compares the count, so both a timeout and an extra run show up.
  auto wait_runs = [&](int n, std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until && (runs->count < n || registry->running());) {
      std::this_thread::sleep_for(20ms);
    }
    return runs->count.load();
  };
  // Starting the registry causes one run by itself; the later counts build on it.
  ASSERT_EQ(wait_runs(1, 10s), 1);

  std::string text;
  std::ifstream(modules / "README") >> text;
  // Longer than the 2 s settling time, so a run caused by the read would have shown by now.
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(runs->count, 1) << "reading a file started a run";

  Clock::time_point last_change;
  // The changes come 500 ms apart, well inside the settling time, so each one has to push the run
  // back. The check after the loop falls about 500 ms after the last change.
  for (int i = 0; i < 4; ++i) {
    std::filesystem::create_directory(modules / ("agent-" + std::to_string(i)));
    last_change = Clock::now();
    std::this_thread::sleep_for(500ms);
  }
  EXPECT_EQ(runs->count, 1) << "a run started while the folder kept changing";
  EXPECT_EQ(wait_runs(2, 10s), 2);
  const auto after = Clock::time_point(Clock::duration(runs->last.load())) - last_change;
  // Measured from the last change, not the first; 100 ms below the 2 s allows for timing slack.
  EXPECT_GE(after, 1900ms);
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(runs->count, 2) << "one burst started more than one run";
}

}  // namespace
}  // namespace j8::daemon::agents

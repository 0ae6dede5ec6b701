/*
 * Checks how discover_agents finds installed agents, their installer, version and sign-in state,
 * first with real npm packages and then with small shell scripts posing as agents. Each test
 * builds an AgentEnv with its own HOME and PATH, then cuts the search folders with keep_only_under
 * before discovering, since otherwise agents installed on the machine would join the results. The
 * real-peer tests share expect_real_agents and differ in how the npm folder is reached. They need
 * the peer prefix to be installed beforehand.
 */
#include "remote/shared/j8-agentkit/src/discover/discovery.hpp"

#include <gtest/gtest.h>

#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

using testing::TempDir;
using testing::write_file;
using SignInKind = SignInStatus::Kind;

// The real agents, installed by npm (scripts/install-deps --test) into the
// build's peer prefix: its bin/ holds npm's links into lib/node_modules.
std::filesystem::path peer_prefix() {
  // The environment variable wins; without it the prefix is looked for inside the source tree's
  // build folder.
  const char* dir = std::getenv("J8_AGENT_PEERS");
  return dir ? std::filesystem::path(dir) : std::filesystem::path(J8_SOURCE_DIR) / "build/agent-peers";
}

// Only the folders this test made: the machine's own agents stay out.
void keep_only_under(AgentEnv& env, const std::vector<std::filesystem::path>& roots) {
  // Compares paths as text and resolves no links, so roots must be spelled the way the search
  // folders are. A folder reached through a link inside a kept root stays.
  std::erase_if(env.search_folders, [&](const std::filesystem::path& f) {
    return std::none_of(roots.begin(), roots.end(), [&](const auto& r) { return f.string().starts_with(r.string()); });
  });
}

// The pointer leads into the caller's vector and is good for as long as that vector lives
// unchanged. Null means the agent was not found.
const AgentDiscovery* find(const std::vector<AgentDiscovery>& all, std::string_view id) {
  for (const auto& d : all) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

struct RealAgent {
  std::string_view id, program, package, version;
};
// These versions are compared with what the installed programs report, so they must move together
// with the packages in the peer prefix.
constexpr RealAgent kRealAgents[] = {
    {"claude", "claude", "@anthropic-ai/claude-code", "2.1.328"},
    {"codex", "codex", "@openai/codex", "0.169.0"},
    {"opencode", "opencode", "opencode-ai", "1.18.33"},
};

// shown_bin is the folder as the results print it: a full path outside the home, "~/..." inside
// it. A failed ASSERT leaves just this function, and the calling test runs on.
void expect_real_agents(const std::vector<AgentDiscovery>& all, std::string_view shown_bin) {
  for (const auto& a : kRealAgents) {
    SCOPED_TRACE(a.id);
    const auto* d = find(all, a.id);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->installs.size(), 1u);
    const auto& i = d->installs[0];
    EXPECT_EQ(i.path, std::string(shown_bin) + "/" + std::string(a.program));
    EXPECT_EQ(installer_name(i.installer), "npm");
    EXPECT_EQ(i.package, std::string(a.package));
    // path is the link in bin/, while real_path is followed into lib/node_modules, where the
    // package name can be seen.
    EXPECT_NE(i.real_path.find("/node_modules/" + std::string(a.package) + "/"), std::string::npos) << i.real_path;
    EXPECT_EQ(d->version, std::string(a.version)) << i.version_error.value_or("");
    EXPECT_TRUE(i.primary);
    EXPECT_FALSE(d->outdated);
    EXPECT_EQ(d->update_command, "npm install -g " + std::string(a.package) + "@latest");
    // Signed out in a fresh home, read from the agent's own status command.
    EXPECT_EQ(d->status.kind, SignInKind::signed_out) << d->status.reason;
    EXPECT_FALSE(d->status.unverified);
    EXPECT_EQ(d->status.hint, std::string(agent_descriptor(a.id)->login_command));
  }
  const auto* opencode = find(all, "opencode");
  ASSERT_TRUE(opencode && opencode->acp);
  EXPECT_TRUE(opencode->acp->usable);
  const auto* claude = find(all, "claude");
  ASSERT_TRUE(claude && claude->acp);
  EXPECT_EQ(claude->acp->registry_id, "claude-acp");
}

TEST(DiscoveryRealPeers, NpmLinksOnThePath) {
  auto prefix = peer_prefix();
  ASSERT_TRUE(std::filesystem::exists(prefix / "bin/codex"))
      << "the agent peers are missing: run scripts/install-deps --test (" << prefix << ")";
  TempDir t;
  auto home = t / "home";
  std::filesystem::create_directories(home);
  auto env = build_agent_env_from(
      {{"HOME", home.string()}, {"PATH", (prefix / "bin").string() + ":/usr/bin:/bin"}, {"TMPDIR", t.path().string()}},
      "dev");
  // /usr/bin and /bin are on the PATH above, but this takes them back out of the folders searched
  // for agents.
  keep_only_under(env, {prefix, home});
  auto all = discover_agents(env, nullptr, true);
  expect_real_agents(all, (prefix / "bin").string());
  // Agent order: claude, codex, opencode.
  ASSERT_GE(all.size(), 3u);
  EXPECT_LT(agent_order_key(all[0].id), agent_order_key(all[1].id));
}

// Without the folder on PATH, the usual npm prefix in the home is searched.
TEST(DiscoveryRealPeers, NpmGlobalPrefixInTheHome) {
  auto prefix = peer_prefix();
  ASSERT_TRUE(std::filesystem::exists(prefix / "bin/claude"))
      << "the agent peers are missing: run scripts/install-deps --test (" << prefix << ")";
  TempDir t;
  auto home = t / "home";
  std::filesystem::create_directories(home);
  // canonical gives an absolute target. A relative one would be resolved from the link's own
  // folder, the test home, and lead nowhere.
  std::filesystem::create_directory_symlink(std::filesystem::canonical(prefix), home / ".npm-global");
  auto env = build_agent_env_from({{"HOME", home.string()}, {"PATH", "/usr/bin:/bin"}}, "dev");
  keep_only_under(env, {home});
  auto all = discover_agents(env, nullptr, true);
  expect_real_agents(all, "~/.npm-global/bin");
}

TEST(Discovery, FakeAgentsOutdatedVersionlessAndUnchecked) {
  TempDir t;
  auto bin = t / "bin";
  // Answers --version with 2.1.100, which is below the minimum of 2.1.111, and any other call with
  // a signed-in status.
  write_file(bin / "claude", "#!/bin/sh\ncase \"$1\" in --version) echo '2.1.100 (Claude Code)';; *) echo '{\"loggedIn\":true}';; esac\n", true);
  write_file(bin / "gemini", "#!/bin/sh\necho 0.1.0\n", true);
  // Prints no number, so the version stays unknown and, as checked below, the status command is
  // not run.
  write_file(bin / "gh", "#!/bin/sh\necho ok\n", true);
  // Sleeps for 60 seconds to outlast the version probe. exec puts sleep in the shell's place, so
  // the process that was started is the one sleeping.
  write_file(bin / "codex", "#!/bin/sh\nexec /bin/sleep 60\n", true);
  auto env = build_agent_env_from({{"HOME", (t / "home").string()}, {"PATH", bin.string()}}, "dev");
  keep_only_under(env, {bin});

  // With false as the last argument the agents are still found and ordered, but their sign-in is
  // left as not_checked.
  auto unchecked = discover_agents(env, nullptr, false);
  std::vector<std::string> ids;
  for (const auto& d : unchecked) {
    ids.push_back(d.id);
    EXPECT_EQ(d.status.kind, SignInKind::not_checked) << d.id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"claude", "codex", "gemini", "gh"}));

  auto all = discover_agents(env, nullptr, true);
  const auto* claude = find(all, "claude");
  ASSERT_TRUE(claude && claude->outdated);
  EXPECT_EQ(claude->outdated->min_version, "2.1.111");
  // This install didn't come from npm, so the advice is the agent's own updater and not the npm
  // command expected for the real peers.
  EXPECT_EQ(claude->outdated->update_command, "claude update");
  EXPECT_EQ(claude->update_command, "claude update");
  EXPECT_EQ(claude->status.kind, SignInKind::signed_in);  // checked whatever the outdated notice
  const auto* gemini = find(all, "gemini");
  ASSERT_TRUE(gemini);
  EXPECT_FALSE(gemini->outdated);
  const auto* gh = find(all, "gh");
  ASSERT_TRUE(gh);
  EXPECT_TRUE(gh->tool);
  EXPECT_FALSE(gh->version);
  EXPECT_EQ(gh->installs[0].version_error, "no version in --version output");
  EXPECT_EQ(gh->status.reason, "version unknown, so the status command is not run");
  EXPECT_FALSE(gh->acp);
  const auto* codex = find(all, "codex");
  ASSERT_TRUE(codex);
  // The agent that hangs is still reported, with the timeout as its version error, and doesn't
  // hold up the others.
  EXPECT_EQ(codex->installs[0].version_error, "--version timed out");
}

TEST(Discovery, NothingInstalledStartsNothing) {
  TempDir t;
  // The PATH folder doesn't exist, and the result is an empty list instead of an error.
  auto env = build_agent_env_from({{"HOME", (t / "home").string()}, {"PATH", (t / "empty").string()}}, "dev");
  keep_only_under(env, {t.path()});
  EXPECT_TRUE(discover_agents(env, nullptr, true).empty());
}

}  // namespace
}  // namespace j8::agentkit

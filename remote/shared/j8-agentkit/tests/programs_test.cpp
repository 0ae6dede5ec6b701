/*
 * Checks how agent programs on a machine are recognised, described and kept up to date. Most tests
 * are tables that feed one function an input and compare its answer, so a new rule usually means
 * one more row. The program search test instead builds a home out of real files and links and
 * follows the working order: find the copies, probe them for versions, then judge the others
 * against the primary copy. The closing test covers launch facts, which depend on the version that
 * was found.
 */
#include "remote/shared/j8-agentkit/src/discover/programs.hpp"

#include <gtest/gtest.h>

#include "remote/shared/j8-agentkit/src/discover/acp.hpp"
#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

using testing::TempDir;
using testing::write_file;

// Ids match byte for byte: a capital letter, a trailing space or an empty string finds no row. The
// order key is the row's place in the catalogue, so with 18 rows claude is 0 and gh, the last, is
// 17.
TEST(Catalogue, Lookups) {
  EXPECT_EQ(agent_catalogue().size(), 18u);
  ASSERT_TRUE(agent_descriptor("gh"));
  EXPECT_TRUE(agent_descriptor("gh")->tool);
  EXPECT_EQ(agent_descriptor("gh")->name, "GitHub CLI");
  for (std::string_view id : {"Claude", "claude ", "copilot", ""}) EXPECT_FALSE(agent_descriptor(id)) << id;
  for (const auto& row : agent_catalogue()) {
    EXPECT_EQ(row.version_args, std::vector<std::string_view>{"--version"}) << row.id;
    EXPECT_FALSE(row.programs.empty()) << row.id;
    EXPECT_EQ(row.tool, row.id == "gh") << row.id;
  }
  EXPECT_EQ(agent_order_key("claude"), 0u);
  EXPECT_EQ(agent_order_key("gh"), 17u);
  // An unknown id gets the largest key, so sorting by key puts it behind every catalogue row.
  EXPECT_EQ(agent_order_key("Claude"), std::numeric_limits<std::uint64_t>::max());
}

TEST(InstallFacts, ClassifyTable) {
  // HOME is given explicitly, so the rows under /home/user do not depend on the account that runs
  // the test.
  AgentEnv env = build_agent_env_from({{"HOME", "/home/user"}}, "dev");
  struct Case {
    std::string_view found, real;
    Installer installer;
    std::optional<std::string> package;
  } cases[] = {
      {"C:/Users/user/AppData/Roaming/npm/codex.cmd", "C:/Users/user/AppData/Roaming/npm/node_modules/@openai/codex/bin/codex.js",
       Installer::npm, "@openai/codex"},
      {"/home/user/.volta/bin/gemini",
       "/home/user/.volta/tools/image/packages/@google/gemini-cli/lib/node_modules/@google/gemini-cli/dist/index.js",
       Installer::volta, "@google/gemini-cli"},
      {"/opt/homebrew/bin/gh", "/opt/homebrew/Cellar/gh/2.88.1/bin/gh", Installer::homebrew, std::nullopt},
      {"C:/Users/user/AppData/Local/Microsoft/WinGet/Links/gh.exe", "C:/tools/gh.exe", Installer::winget, std::nullopt},
      {"C:/Program Files/GitHub CLI/gh.exe", "C:/Program Files/GitHub CLI/gh.exe", Installer::system, std::nullopt},
      {"/home/user/.local/bin/claude", "/home/user/.local/share/claude/versions/2.1.123", Installer::native, std::nullopt},
      {"/usr/bin/gh", "/usr/bin/gh", Installer::system, std::nullopt},
      {"/home/user/.local/bin/muse", "/home/user/.local/bin/muse", Installer::native, std::nullopt},
      {"/home/user/.bun/bin/x", "/home/user/.bun/install/global/node_modules/opencode-ai/bin/x", Installer::bun, "opencode-ai"},
      {"/home/user/.cargo/bin/x", "/home/user/.cargo/bin/x", Installer::cargo, std::nullopt},
      {"/home/user/.opencode/bin/opencode", "/home/user/.opencode/bin/opencode", Installer::native, std::nullopt},
      {"/srv/x", "/srv/x", Installer::unknown, std::nullopt},
      {"/home/user/bin/x", "/home/user/.local/share/pnpm/global/5/node_modules/cline/bin/x", Installer::pnpm, "cline"},
  };
  // Both paths matter. The homebrew row is told by Cellar in the real path, while the winget row
  // has a real path of C:/tools/gh.exe that says nothing, so the found path decides. The volta,
  // bun and pnpm rows also contain node_modules, and must still not be reported as npm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.real);
    auto [installer, package] = classify_installer(env, c.found, c.real);
    EXPECT_EQ(installer_name(installer), installer_name(c.installer));
    EXPECT_EQ(package, c.package);
  }
}

// The package is the segment after the last node_modules, so a nested /x/node_modules/@s/p gives
// @s/p and not x. A scope needs a second segment, which is why a path ending in @scope gives
// nothing. Backslashes separate too, but the answer is joined with a forward slash.
TEST(InstallFacts, NpmPackageFromPath) {
  struct Case {
    std::string_view path;
    std::optional<std::string> package;
  } cases[] = {
      {"/a/node_modules/opencode-ai/bin/opencode", "opencode-ai"},
      {"/a/node_modules/@openai/codex/bin/codex.js", "@openai/codex"},
      {"/a/node_modules/x/node_modules/@s/p", "@s/p"},
      {"/a/node_modules/@scope", std::nullopt},
      {"/a/node_modules/", std::nullopt},
      {"C:\\n\\node_modules\\@a\\b\\c", "@a/b"},
      {"/a/b", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(npm_package_from_path(c.path), c.package) << c.path;
}

TEST(InstallFacts, UpdateCommands) {
  const auto& claude = *agent_descriptor("claude");
  const auto& gh = *agent_descriptor("gh");
  const auto& kimi = *agent_descriptor("kimi");
  // Leaving the package out stands for an install whose path did not reveal one.
  auto install = [](Installer i, std::optional<std::string> pkg = std::nullopt) {
    AgentInstall a;
    a.installer = i;
    a.package = std::move(pkg);
    return a;
  };
  struct Case {
    const AgentDescriptor& row;
    AgentInstall install;
    std::optional<std::string> command;
  } cases[] = {
      {claude, install(Installer::npm, "@anthropic-ai/claude-code"), "npm install -g @anthropic-ai/claude-code@latest"},
      {claude, install(Installer::npm), "npm install -g @anthropic-ai/claude-code@latest"},
      {kimi, install(Installer::npm), std::nullopt},
      {claude, install(Installer::native), "claude update"},
      {gh, install(Installer::homebrew), "brew upgrade gh"},
      {kimi, install(Installer::homebrew), std::nullopt},
      {gh, install(Installer::winget), std::nullopt},
      {gh, install(Installer::scoop), "scoop update gh"},
      {claude, install(Installer::volta), "volta install @anthropic-ai/claude-code@latest"},
      {gh, install(Installer::system), std::nullopt},
  };
  // For npm without a package the claude row still yields a command, so the name then comes from
  // the catalogue row. The kimi row has no such name, and no command is offered. The same holds
  // for a system or winget copy of gh, although gh can be upgraded through brew and scoop.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.row.id) + " " + std::string(installer_name(c.install.installer)));
    EXPECT_EQ(update_command_for(c.row, c.install), c.command);
  }
}

TEST(InstallFacts, CmdShimTarget) {
  struct Case {
    std::string_view text;
    std::optional<std::string> target;
  } cases[] = {
      {"@IF EXIST \"%dp0%\\node.exe\" (\r\n  \"%dp0%\\node.exe\" \"%dp0%\\node_modules\\opencode-ai\\bin\\opencode\" %*\r\n",
       "node_modules\\opencode-ai\\bin\\opencode"},
      {"\"%~dp0\\..\\lib\\cli.js\" %*", "..\\lib\\cli.js"},
      {"node \"%dp0%/x.js\"", "x.js"},
      {"no marker here", std::nullopt},
      {"%dp0%\\node", std::nullopt},
  };
  // The answer is the path relative to the shim's own folder, with the marker and the separator
  // after it removed and inner backslashes kept. The first shim names node.exe twice before the
  // script, and the script must be returned, since the interpreter says nothing about the package.
  for (const auto& c : cases) EXPECT_EQ(cmd_shim_target(c.text), c.target) << c.text;
}

TEST(InstallFacts, MarkInstalls) {
  auto make = [](bool primary, std::optional<std::string> v) {
    AgentInstall a;
    a.primary = primary;
    a.version = std::move(v);
    return a;
  };
  std::vector<AgentInstall> differ{make(true, "2.1.123"), make(false, "2.1.100")};
  // The marks are written into the vector itself and are relative to the primary copy, so the
  // primary flag and the versions have to be set before the call.
  mark_installs(differ);
  EXPECT_FALSE(differ[0].shadowed);
  EXPECT_TRUE(differ[1].shadowed);
  EXPECT_TRUE(differ[1].stale);
  std::vector<AgentInstall> same{make(true, "2.1.123"), make(false, "2.1.123"), make(false, std::nullopt)};
  mark_installs(same);
  EXPECT_TRUE(same[1].shadowed);
  EXPECT_FALSE(same[1].stale);
  // An unknown version does not equal 2.1.123, so this copy counts as stale, unlike the one before
  // it, which is merely shadowed.
  EXPECT_TRUE(same[2].stale);
}

// Program search over a made-up home: links count when they lead to an
// executable file; folders, dangling links and plain files do not.
TEST(ProgramSearch, FindsCopiesThroughLinksInSearchOrder) {
  TempDir t;
  auto home = t / "home";
  auto pkg = home / ".npm-global/lib/node_modules/@anthropic-ai/claude-code/cli.js";
  // The last argument sets the execute bits; without them the link made below would not count as a
  // program.
  write_file(pkg, "#!/bin/sh\necho 2.1.123\n", true);
  std::filesystem::create_directories(home / ".npm-global/bin");
  // The found path sits in a bin folder that names no package. Only the link's target runs through
  // node_modules, and from there come both the npm installer and the package name.
  std::filesystem::create_symlink(pkg, home / ".npm-global/bin/claude");
  // A second copy first on the PATH, native.
  auto native = home / ".local/share/claude/versions/2.1.100";
  write_file(native, "#!/bin/sh\necho 2.1.100\n", true);
  std::filesystem::create_directories(t / "pathdir");
  std::filesystem::create_symlink(native, t / "pathdir/claude");
  // Not programs: a folder, a dangling link, a file without execute bits.
  std::filesystem::create_directories(t / "pathdir/codex");
  // Creating a link does not require its target to exist, so this succeeds and leaves a dangling
  // link.
  std::filesystem::create_symlink(t / "nowhere", t / "pathdir/gemini");
  write_file(t / "pathdir/opencode", "#!/bin/sh\n", false);
  // "agent" without a Cursor marker is not Cursor CLI; with one it is.
  write_file(t / "pathdir/agent", "#!/bin/sh\n", true);
  // This folder is not on the PATH given below, so finding the program shows that known folders
  // under the home are searched as well.
  write_file(home / ".cursor/bin/cursor-agent", "#!/bin/sh\necho 2026.10.14-941492e\n", true);
  auto env = build_agent_env_from({{"HOME", home.string()}, {"PATH", (t / "pathdir").string()}}, "dev");
  // Folders outside the temporary one are dropped, or an agent really installed on this machine
  // would join the results. The erase keeps the order of the remaining folders, which matters
  // because the first copy found becomes the primary one.
  env.search_folders.erase(std::remove_if(env.search_folders.begin(), env.search_folders.end(),
                                          [&](const auto& f) { return !f.string().starts_with(t.path().string()); }),
                           env.search_folders.end());
  auto found = find_agent_programs(env);
  std::vector<std::string> got;
  for (const auto& f : found) {
    for (const auto& i : f.installs) {
      // Paths under the home already come back shortened to a tilde, while pathdir lies beside the
      // home and stays absolute.
      got.push_back(std::string(f.row->id) + " " + i.path + " -> " + i.real_path + " " +
                    std::string(installer_name(i.installer)) + " " + i.package.value_or("-") + (i.primary ? " primary" : ""));
    }
  }
  std::string p = (t / "pathdir").string();
  std::vector<std::string> expected{
      "claude " + p + "/claude -> ~/.local/share/claude/versions/2.1.100 native - primary",
      "claude ~/.npm-global/bin/claude -> ~/.npm-global/lib/node_modules/@anthropic-ai/claude-code/cli.js npm "
      "@anthropic-ai/claude-code",
      "cursor ~/.cursor/bin/cursor-agent -> ~/.cursor/bin/cursor-agent unknown - primary",
  };
  // Comparing the whole list also proves absence: codex, gemini, opencode and the unmarked agent
  // must not appear.
  EXPECT_EQ(got, expected);

  ASSERT_FALSE(found.empty());
  // Runs the scripts written above and stores what they print, then refreshes the marks, which
  // could not be right while the versions were still empty.
  probe_installs(env, *found[0].row, found[0].installs);
  EXPECT_EQ(found[0].installs[0].version, "2.1.100");
  EXPECT_EQ(found[0].installs[1].version, "2.1.123");
  // Stale means different from the primary copy, not older: this one is 2.1.123 and the primary is
  // 2.1.100.
  EXPECT_TRUE(found[0].installs[1].stale);

  auto watch = agent_watch_dirs(env);
  EXPECT_NE(std::find(watch.begin(), watch.end(), home / ".npm-global/bin"), watch.end());
  // No .cargo/bin was created in this home, so it is not among the watched folders.
  EXPECT_EQ(std::find(watch.begin(), watch.end(), home / ".cargo/bin"), watch.end());
}

// A version is accepted from either output stream, with a leading v dropped and a suffix such as
// -941492e kept. A non-zero exit does not void it: the last script prints 1.2.3, exits with 9 and
// still reports no error.
TEST(ProgramSearch, VersionProbeOutcomes) {
  TempDir t;
  const auto& row = *agent_descriptor("claude");
  struct Case {
    std::string_view body;
    std::optional<std::string> version, error;
  } cases[] = {
      {"echo 'claude 2.1.123 (Claude Code)'\n", "2.1.123", std::nullopt},
      {"echo 'v2026.10.14-941492e' >&2\n", "2026.10.14-941492e", std::nullopt},
      {"echo ok\n", std::nullopt, "no version in --version output"},
      {"echo 1.2.3; exit 9\n", "1.2.3", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto path = t / ("p" + std::to_string(n++));
    write_file(path, "#!/bin/sh\n" + std::string(c.body), true);
    auto [version, error] = probe_version(path, row, std::nullopt);
    EXPECT_EQ(version, c.version) << c.body;
    EXPECT_EQ(error, c.error) << c.body;
  }
  auto [v, e] = probe_version(t / "missing", row, std::nullopt);
  // A program that cannot be started gives its own message, distinct from one that ran but printed
  // no version.
  EXPECT_EQ(e, "could not run: entity not found");
}

TEST(AcpFacts, Table) {
  auto with_version = [](std::optional<std::string> v) {
    AgentInstall a;
    a.version = std::move(v);
    return a;
  };
  struct Case {
    std::string_view id;
    std::optional<std::string> version;
    bool facts, usable;
  } cases[] = {
      {"opencode", "1.14.18", true, false}, {"opencode", "1.14.19", true, true}, {"opencode", "1.20", true, true},
      {"opencode", std::nullopt, true, false}, {"cursor", std::nullopt, true, true}, {"muse", "1.0", false, false},
      {"gh", "2.0", false, false},
  };
  // For opencode the facts exist at any version, but they are usable only from 1.14.19 on. So
  // 1.14.18 fails, 1.20 passes, and an unknown version is treated as too old. Cursor has no such
  // minimum and is usable with no version at all.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.id) + " " + c.version.value_or("-"));
    auto f = acp_launch_facts(c.id, with_version(c.version), nullptr);
    ASSERT_EQ(f.has_value(), c.facts);
    if (f) EXPECT_EQ(f->usable, c.usable);
  }
  auto claude = acp_launch_facts("claude", with_version("2.1.0"), nullptr);
  ASSERT_TRUE(claude);
  EXPECT_EQ(claude->registry_id, "claude-acp");
  EXPECT_TRUE(claude->args.empty());
  EXPECT_TRUE(claude->adapter);
  ASSERT_TRUE(claude->known_capabilities);
  EXPECT_TRUE(claude->known_capabilities->del);
  std::vector<AcpRegistryEntry> registry{{"goose", "1.2"}};
  // A registry that was passed in but lacks kimi removes its facts, while a null registry, two
  // lines down, leaves them in place with no registry version. Callers must therefore not pass an
  // empty list to mean that the registry is unknown.
  EXPECT_FALSE(acp_launch_facts("kimi", with_version("1"), &registry));
  EXPECT_EQ(acp_launch_facts("goose", with_version("1"), &registry)->registry_version, "1.2");
  EXPECT_FALSE(acp_launch_facts("kimi", with_version("1"), nullptr)->registry_version);
  EXPECT_FALSE(known_acp_capabilities("kimi"));
}

}  // namespace
}  // namespace j8::agentkit

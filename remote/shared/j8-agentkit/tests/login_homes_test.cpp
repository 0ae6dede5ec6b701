/*
 * Checks how the login folders of Claude and Codex are found and described. Variables in the
 * environment and in shell startup files are read as text, and the folders they name join the
 * default folders and their siblings in one list. Adding a folder drops missing ones and repeats,
 * so the order of the sources decides which entry stays. The disk tests build a temporary home,
 * and the environment is passed in as pairs, so the machine's own settings play no part.
 */
#include "remote/shared/j8-agentkit/src/login_homes.hpp"

#include <gtest/gtest.h>

#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

using testing::TempDir;
using testing::write_file;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Values come back unquoted but unexpanded, so $HOME and ~ remain in them. A value built on
// XDG_CONFIG_HOME is left out, as are setenv lines, comments, empty values and longer names such
// as MY_CODEX_HOME. Pairs follow the variable's name, not the line: CLAUDE_CONFIG_DIR comes before
// CODEX_HOME although it was written second. Repeats collapse to one.
TEST(ParseShellExports, Table) {
  struct Case {
    std::string_view text;
    Pairs pairs;
  } cases[] = {
      {"export CODEX_HOME=\"$HOME/.codex-work\"   # work\n", {{"CODEX_HOME", "$HOME/.codex-work"}}},
      {"set -gx CLAUDE_CONFIG_DIR ~/.claude-alt\n", {{"CLAUDE_CONFIG_DIR", "~/.claude-alt"}}},
      {"setenv CODEX_HOME /x\n", {}},
      {"export MY_CODEX_HOME=/x\n", {}},
      {"$env:CODEX_HOME = 'C:\\codex two'\r\n", {{"CODEX_HOME", "C:\\codex two"}}},
      {"export CODEX_HOME=$XDG_CONFIG_HOME/codex\n", {}},
      {"# export CODEX_HOME=/x\n", {}},
      {"export CODEX_HOME=/c; export CLAUDE_CONFIG_DIR=/a\n", {{"CLAUDE_CONFIG_DIR", "/a"}, {"CODEX_HOME", "/c"}}},
      {"export CODEX_HOME=/c\nexport CODEX_HOME=/c\n", {{"CODEX_HOME", "/c"}}},
      {"CODEX_HOME=${HOME}/x|tee\n", {{"CODEX_HOME", "${HOME}/x"}}},
      {"export CODEX_HOME='unterminated\n", {{"CODEX_HOME", "unterminated"}}},
      {"export CODEX_HOME=\n", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_shell_exports(c.text), c.pairs);
  }
}

// The label is what follows the provider's name and its separators: ".codex__x" gives "x". Nothing
// left gives an empty label, and a folder not starting with the provider's name just loses its
// dot.
TEST(HomeLabel, Table) {
  EXPECT_EQ(home_label("claude", "/h/.claude"), "default");
  EXPECT_EQ(home_label("claude", "/h/.claude-work"), "work");
  EXPECT_EQ(home_label("claude", "/h/.claude."), "");
  EXPECT_EQ(home_label("claude", "/agents/.team-claude"), "team-claude");
  EXPECT_EQ(home_label("codex", "/h/.codex__x"), "x");
}

TEST(DiscoverAgentHomes, SiblingsVariablesAndStartupFiles) {
  TempDir t;
  auto home = t / "home";
  // Three of these must not be found: .claude-backup, .claude- with nothing after the dash, and
  // .claudex, which has no separator. .claude-Backup is found, since that exclusion minds case.
  for (auto d : {".claude", ".claude-work", ".claude-backup", ".claude_old", ".claude-Backup", ".claude-", ".claudex",
                 ".codex", "elsewhere/codex-env", "elsewhere/codex-rc", "elsewhere/codex-alt-target"}) {
    std::filesystem::create_directories(home / d);
  }
  write_file(home / ".claude.json", "{}");
  write_file(home / ".codex/sessions/x", "");
  write_file(home / ".claude-work/settings.json", "{}");
  // The target's name would give another label, so the expected "alt" proves that the label comes
  // from the link.
  std::filesystem::create_directory_symlink(home / "elsewhere/codex-alt-target", home / ".codex-alt");
  write_file(home / ".bashrc", "export CODEX_HOME=\"$HOME/elsewhere/codex-rc\"\n");
  auto env = build_agent_env_from({{"HOME", home.string()}, {"CODEX_HOME", "~/elsewhere/codex-env"}}, "dev");
  auto homes = discover_agent_homes(env);
  std::vector<std::string> got;
  for (const auto& h : homes) got.push_back(h.provider + " " + tilde_path(h.path, home) + " " + h.label);
  // Default folders come first, then the environment's, then siblings in byte order, where "B"
  // sorts before "w" and "-" before "_", and startup files last.
  std::vector<std::string> expected{
      "claude ~/.claude default",
      "codex ~/.codex default",
      "codex ~/elsewhere/codex-env codex-env",
      "claude ~/.claude-Backup Backup",
      "claude ~/.claude-work work",
      "claude ~/.claude_old old",
      "codex ~/.codex-alt alt",
      "codex ~/elsewhere/codex-rc codex-rc",
  };
  EXPECT_EQ(got, expected);
  // The .claude.json beside the folder does not count as data inside it.
  EXPECT_FALSE(homes[0].has_data);
  EXPECT_TRUE(homes[1].has_data);
  EXPECT_TRUE(homes[4].has_data);
  // The path keeps the link, while the display path shows the folder it resolves to.
  EXPECT_EQ(homes[6].display_path, std::filesystem::canonical(home / "elsewhere/codex-alt-target").string());
  EXPECT_EQ(homes[7].source, (HomeSource{HomeSource::Kind::shell_rc, ".bashrc"}));
  EXPECT_EQ(homes[2].variable, "CODEX_HOME");
}

TEST(AddLoginHome, DuplicatesFilesAndMissing) {
  TempDir t;
  std::filesystem::create_directories(t / "h/.codex/archived_sessions");
  std::filesystem::create_directories(t / "h/.claude/sessions");
  write_file(t / "h/file", "");
  std::filesystem::create_directory_symlink(t / "h/.codex", t / "h/codex-link");
  std::vector<LoginHome> homes;
  using K = HomeSource::Kind;
  // The first entry for a folder stays. The link to it is dropped as a repeat for codex, yet the
  // same folder is accepted for claude. The plain file and the missing folder are refused, which
  // leaves three.
  add_login_home(PlatformKind::linux_, "codex", t / "h/.codex", {K::default_folder, {}}, homes);
  add_login_home(PlatformKind::linux_, "codex", t / "h/codex-link", {K::sibling_folder, {}}, homes);
  add_login_home(PlatformKind::linux_, "claude", t / "h/.codex", {K::env_variable, {}}, homes);
  add_login_home(PlatformKind::linux_, "codex", t / "h/file", {K::env_variable, {}}, homes);
  add_login_home(PlatformKind::linux_, "codex", t / "h/missing", {K::env_variable, {}}, homes);
  add_login_home(PlatformKind::linux_, "claude", t / "h/.claude", {K::default_folder, {}}, homes);
  ASSERT_EQ(homes.size(), 3u);
  EXPECT_TRUE(homes[0].has_data);   // only archived_sessions
  EXPECT_FALSE(homes[2].has_data);  // a claude home holding only "sessions"
}

TEST(BuildAgentEnv, SearchFoldersAndConfigFolders) {
  // The extra folders "/x:/a" go before PATH. Empty parts are skipped and repeats dropped, so "/a"
  // appears once, and "/b" is a repeat of "/b/", whose spelling stays.
  auto env = build_agent_env_from(
      {{"HOME", "/h"}, {"PATH", "/a::/b/:/a:/b"}, {"XDG_CONFIG_HOME", "  "}, {"XDG_DATA_HOME", "/data"}}, "dev", "/x:/a");
  ASSERT_GE(env.search_folders.size(), 3u);
  EXPECT_EQ(env.search_folders[0], "/x");
  EXPECT_EQ(env.search_folders[1], "/a");
  EXPECT_EQ(env.search_folders[2], "/b/");
  EXPECT_EQ(std::count(env.search_folders.begin(), env.search_folders.end(), std::filesystem::path("/b")), 0);
  EXPECT_EQ(env.search_folders[3], "/h/.local/bin");
  // A blank XDG_CONFIG_HOME counts as unset, so the folder under the home is used.
  EXPECT_EQ(user_config_folder(env), "/h/.config");
  EXPECT_EQ(user_data_folder(env), "/data");
  EXPECT_FALSE(env.keep_identities);
  auto no_home = build_agent_env_from({}, "dev");
  // Without HOME the current folder stands in.
  EXPECT_EQ(no_home.home, ".");
  EXPECT_EQ(no_home.read.budget, 16u * 1024 * 1024);
}

}  // namespace
}  // namespace j8::agentkit

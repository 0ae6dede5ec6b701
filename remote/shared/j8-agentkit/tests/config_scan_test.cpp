/*
 * Builds throwaway homes full of agent settings, scans them with scan_agent_config and compares
 * the MCP servers, items, instruction files and settings variable names it returns. Home supplies
 * the folder and an AgentEnv whose HOME points into it, so found paths come back in the "~/" form.
 * The scan takes Codex homes, Claude homes and projects as separate lists, while other tools'
 * folders are found from the environment. The names_of helpers flatten results to text, so one
 * comparison checks content and order together. The last test covers the json_pointer lookup by
 * itself.
 */
#include "remote/shared/j8-agentkit/src/config/scan.hpp"

#include <gtest/gtest.h>

#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;

struct Home {
  // Must stay declared before env, whose initializer reads dir.path(); members are initialized in
  // declaration order.
  TempDir dir;
  AgentEnv env = build_agent_env_from({{"HOME", dir.path().string()}}, "dev");
  fs::path operator/(std::string_view rel) const { return dir / rel; }
  void file(std::string_view rel, std::string_view text) const { write_file(dir / rel, text); }
};

// Writes an entry as name@tool/scope, such as "local@claude_code/local". It reads the first
// source, so an entry must have at least one.
std::vector<std::string> names_of(const std::vector<McpServerEntry>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(e.name + "@" + e.sources.front().tool + "/" + e.sources.front().scope);
  return out;
}
// Writes an item as kind:name@path, such as "hook:Stop@~/.claude/settings.json".
std::vector<std::string> names_of(const std::vector<ConfigItem>& v) {
  std::vector<std::string> out;
  for (const auto& e : v) out.push_back(std::string(j8::json::to_string(e.kind)) + ":" + e.name + "@" + e.source.path);
  return out;
}

TEST(ConfigScan, NothingSetUpGivesFourEmptyLists) {
  Home h;
  // The project folder p is named but not created, and a missing folder is no error.
  auto c = scan_agent_config(h.env, {}, {}, {h / "p"});
  EXPECT_EQ(j8::json::to_json(c), R"({"mcpServers":[],"items":[],"instructions":[],"settingsEnvNames":[]})");
}

TEST(ConfigScan, UserMcpFilesInTableOrder) {
  Home h;
  // "bad" holds text instead of an object and is dropped. The server under projects comes back
  // with scope local and the project's path, after the user's own servers.
  h.file(".claude.json", R"({"mcpServers":{"zeta":{"command":"z"},"alpha":{"url":"https://a.example/x"},"bad":"text"},)"
                         R"("projects":{"/work/p":{"mcpServers":{"local":{"command":"l"}}}}})");
  h.file(".config/Claude/claude_desktop_config.json", R"({"mcpServers":{"desk":{"command":"d"}}})");
  // Comments, a dangling comma, and "//" inside a string that must stay.
  h.file(".config/Code/User/mcp.json", "{\n // servers\n \"servers\": { /* one */ \"vs\": {\"url\": \"http://h//x\"}, },\n}");
  // A comma then a comment before the brace stays: not JSON, nothing read.
  h.file(".cursor/mcp.json", "{\"mcpServers\":{\"c\":{\"command\":\"c\"}, // last\n}}");
  // A list where an object of servers is expected gives nothing, and so does the VS Code settings
  // file below, whose "mcp" has no "servers".
  h.file(".gemini/settings.json", R"({"mcpServers":[{"command":"g"}]})");
  h.file(".config/Code/User/settings.json", R"({"mcp":{"other":{}}})");
  h.file(".config/amp/settings.json", R"({"amp.mcpServers":{"amp1":{"command":"a"}}})");
  h.file(".config/zed/settings.json", R"({"context_servers":{"z2":{"command":"z"},"z1":{"command":"z"}}})");
  h.file(".config/opencode/opencode.jsonc", R"({"mcp":{"oc":{"type":"local","command":["npx","-y","@scope/server"]}}})");
  auto c = scan_agent_config(h.env, {}, {}, {});
  // The order follows the scanner's own table, not the order of writing above: zed precedes amp
  // although its file was written later. Within a file, Claude Code's servers come out sorted
  // (alpha before zeta), while zed's z2 and z1 keep their file order.
  EXPECT_EQ(names_of(c.mcp_servers),
            (std::vector<std::string>{"alpha@claude_code/user", "zeta@claude_code/user", "local@claude_code/local",
                                      "desk@claude_desktop/user", "vs@vscode/user", "z2@zed/user", "z1@zed/user",
                                      "amp1@amp/user", "oc@opencode/user"}));
  // /work/p lies outside the home, so it stays a full path; the file it was read from is
  // shortened.
  EXPECT_EQ(c.mcp_servers[2].sources[0].project, "/work/p");
  EXPECT_EQ(c.mcp_servers[2].sources[0].path, "~/.claude.json");
  EXPECT_EQ(c.mcp_servers[1].url_host, std::nullopt);
  EXPECT_EQ(c.mcp_servers[0].url_host, "a.example");
}

TEST(ConfigScan, OneTextCommandKeepsOnlyTheProgramName) {
  Home h;
  // The whole command line sits in one string. It is split so that "npx" becomes the command and,
  // past the -y flag, "@x/mcp" the package, while the --token argument sets uses_secrets. The
  // token's value must not appear anywhere in the serialized result.
  h.file("p/.mcp.json", R"({"mcpServers":{"s":{"command":"npx -y @x/mcp --token sk-abc123"}}})");
  auto c = scan_agent_config(h.env, {}, {}, {h / "p"});
  ASSERT_EQ(c.mcp_servers.size(), 1u);
  const auto& e = c.mcp_servers[0];
  EXPECT_EQ(e.command, "npx");
  EXPECT_EQ(e.package, "@x/mcp");
  EXPECT_TRUE(e.uses_secrets);
  EXPECT_EQ(j8::json::to_json(c).find("sk-abc123"), std::string::npos);
  EXPECT_EQ(e.sources[0].scope, "project");
  EXPECT_EQ(e.sources[0].project, "~/p");
}

TEST(ConfigScan, HomesItemsAndInstructions) {
  Home h;
  fs::path codex = h / ".codex", claude = h / ".claude", claude2 = h / ".claude-work";
  // The quoted table name gives the plugin "p@x", listed with config.toml as its source.
  h.file(".codex/config.toml", "model = \"gpt\"\n[mcp_servers.tools]\ncommand = \"t\"\n[plugins.\"p@x\"]\nenabled = true\n");
  h.file(".codex/prompts/fix.md", "x");
  // Five bytes, which come back as the size in the instruction entry below.
  h.file(".codex/AGENTS.md", "12345");
  // Hooks are named by their keys, even Stop with an empty list, and come out sorted. A plugin set
  // to false is still listed. From env the names A and B are kept, sorted, and the values are not.
  h.file(".claude/settings.json", "{\"hooks\":{\"Stop\":[],\"PreToolUse\":[{}]},\"enabledPlugins\":{\"off@m\":false},"
                                  "\"env\":{\"B\":\"1\",\"A\":\"2\"}}");
  // An empty env adds no entry, which is why settings_env_names has size 1 below.
  h.file(".claude-work/settings.json", R"({"env":{}})");
  // Installed plugins keep the file's order, z@m before a@m. In the second home "plugins" is a
  // list instead of an object and gives nothing.
  h.file(".claude/plugins/installed_plugins.json", R"({"plugins":{"z@m":{},"a@m":{}}})");
  h.file(".claude-work/plugins/installed_plugins.json", R"({"plugins":["x"]})");
  // The same skill in two homes stays two items, told apart by path.
  for (auto* home : {".claude", ".claude-work"}) h.file(std::string(home) + "/skills/review/SKILL.md", "x");
  // Skill folders that don't count: a hidden one, one without SKILL.md, and one where SKILL.md is
  // itself a folder. The linked folder does count, since its SKILL.md is a symlink to a real file.
  h.file(".claude/skills/.hidden/SKILL.md", "x");
  h.file(".claude/skills/empty/README.md", "x");
  fs::create_directories(h / ".claude/skills/dir/SKILL.md");
  h.file("elsewhere/skill.md", "x");
  fs::create_directories(h / ".claude/skills/linked");
  fs::create_symlink(h / "elsewhere/skill.md", h / ".claude/skills/linked/SKILL.md");
  // Subfolders become a prefix, so a/b/two.md is "a:b:two". Two folders down is the limit, so
  // a/b/c/three.md is missing. up.MD fails on its extension, yet a file named just ".md" counts,
  // with an empty name.
  h.file(".claude/commands/top.md", "");
  h.file(".claude/commands/a/one.md", "");
  h.file(".claude/commands/a/b/two.md", "");
  h.file(".claude/commands/a/b/c/three.md", "");
  h.file(".claude/commands/up.MD", "");
  h.file(".claude/commands/.md", "");
  h.file(".claude/agents/helper.md", "");
  h.file(".claude/CLAUDE.md", "c");
  h.file(".gemini/commands/g.toml", "");
  // Extensions are folders, and a leading dot doesn't hide them as it does a skill. The plain file
  // beside them is passed over.
  fs::create_directories(h / ".gemini/extensions/.ext");
  fs::create_directories(h / ".gemini/extensions/ext");
  h.file(".gemini/extensions/file", "");
  h.file(".gemini/GEMINI.md", "g");
  h.file(".agents/skills/shared1/SKILL.md", "");

  auto c = scan_agent_config(h.env, {codex}, {claude, claude2}, {});
  EXPECT_EQ(names_of(c.mcp_servers), (std::vector<std::string>{"tools@codex/user"}));
  EXPECT_EQ(names_of(c.items),
            (std::vector<std::string>{
                "plugin:p@x@~/.codex/config.toml", "command:fix@~/.codex/prompts",
                "hook:PreToolUse@~/.claude/settings.json", "hook:Stop@~/.claude/settings.json",
                "plugin:off@m@~/.claude/settings.json", "plugin:z@m@~/.claude/plugins", "plugin:a@m@~/.claude/plugins",
                "skill:linked@~/.claude/skills", "skill:review@~/.claude/skills", "command:@~/.claude/commands",
                "command:a:b:two@~/.claude/commands", "command:a:one@~/.claude/commands",
                "command:top@~/.claude/commands", "subagent:helper@~/.claude/agents",
                "skill:review@~/.claude-work/skills", "skill:shared1@~/.agents/skills", "command:g@~/.gemini/commands",
                "extension:.ext@~/.gemini/extensions", "extension:ext@~/.gemini/extensions"}));
  ASSERT_EQ(c.settings_env_names.size(), 1u);
  EXPECT_EQ(c.settings_env_names[0], (std::pair<std::string, std::vector<std::string>>{"~/.claude/settings.json", {"A", "B"}}));
  ASSERT_EQ(c.instructions.size(), 3u);
  // One AGENTS.md gives one entry that names the tools it is listed for, not one entry per tool.
  EXPECT_EQ(c.instructions[0], (InstructionFile{"~/.codex/AGENTS.md", "AGENTS.md",
                                                {"codex", "cursor", "opencode", "amp", "github-copilot-cli", "gemini", "muse", "grok-build"},
                                                "user", 5}));
  EXPECT_EQ(c.instructions[1].file_name, "CLAUDE.md");
  EXPECT_EQ(c.instructions[2].path, "~/.gemini/GEMINI.md");
}

TEST(ConfigScan, ProjectsInstructionsAndTheLimit) {
  Home h;
  std::vector<fs::path> projects;
  // One more project than the scan takes: p0 to p499 are read and p500 is not, so "last" is found
  // and "over" is missing.
  for (int i = 0; i < 501; ++i) projects.push_back(h / ("p" + std::to_string(i)));
  h.file("p0/AGENTS.md", "a");
  h.file("p0/CLAUDE.md", "c");
  h.file("p0/.github/copilot-instructions.md", "x");
  // Rule files are reported as one entry for their folder. a.mdc and b.md count and c.txt does
  // not, hence "(2 files)"; the empty rules folder of p1 gives no entry.
  h.file("p0/.cursor/rules/a.mdc", "");
  h.file("p0/.cursor/rules/b.md", "");
  h.file("p0/.cursor/rules/c.txt", "");
  fs::create_directories(h / "p1/.cursor/rules");
  h.file("p499/.mcp.json", R"({"mcpServers":{"last":{"command":"x"}}})");
  h.file("p500/.mcp.json", R"({"mcpServers":{"over":{"command":"x"}}})");
  h.file("p2/.claude/settings.json", R"({"hooks":{"Stop":[]}})");
  // A credential folder named as a project gives nothing.
  h.file(".aws/.mcp.json", R"({"mcpServers":{"aws":{"command":"x"}}})");
  h.file(".aws/AGENTS.md", "x");
  // Takes the place of p3 instead of being appended, so the limit still falls between p499 and
  // p500.
  projects[3] = h / ".aws";
  h.file("p2/.claude/skills/s/SKILL.md", "");
  auto c = scan_agent_config(h.env, {}, {}, projects);
  std::vector<std::string> files;
  for (const auto& i : c.instructions) files.push_back(i.file_name + "@" + i.path);
  // Within a project CLAUDE.md comes before AGENTS.md, whatever order they were written in.
  EXPECT_EQ(files, (std::vector<std::string>{"CLAUDE.md@~/p0/CLAUDE.md", "AGENTS.md@~/p0/AGENTS.md",
                                             ".github/copilot-instructions.md@~/p0/.github/copilot-instructions.md",
                                             ".cursor/rules (2 files)@~/p0/.cursor/rules"}));
  EXPECT_EQ(c.instructions[3].size, 0u);
  EXPECT_EQ(names_of(c.mcp_servers), (std::vector<std::string>{"last@claude_code/project"}));
  EXPECT_EQ(names_of(c.items), (std::vector<std::string>{"hook:Stop@~/p2/.claude/settings.json", "skill:s@~/p2/.claude/skills"}));
  EXPECT_EQ(c.items[0].source.project, "~/p2");
}

// Projects are scanned by several threads; what they find comes back in
// project order all the same, as one thread would list it.
TEST(ConfigScan, ManyProjectsKeepTheirOrder) {
  Home h;
  std::vector<fs::path> projects;
  std::vector<std::string> servers, items, files;
  for (int i = 0; i < 300; ++i) {
    std::string name = "q" + std::to_string(i);
    projects.push_back(h / name);
    // Leaves gaps at 3, 10, 17 and so on up to 297, so 43 of the 300 projects have nothing to
    // report. The expected lists grow in index order, which a sort by name would break: q10 would
    // come before q2.
    if (i % 7 == 3) continue;  // a project with nothing set up
    h.file(name + "/.mcp.json", R"({"mcpServers":{"s)" + std::to_string(i) + R"(":{"command":"x"}}})");
    h.file(name + "/.claude/commands/c" + std::to_string(i) + ".md", "");
    h.file(name + "/AGENTS.md", "a");
    servers.push_back("s" + std::to_string(i) + "@claude_code/project");
    items.push_back("command:c" + std::to_string(i) + "@~/" + name + "/.claude/commands");
    files.push_back("~/" + name + "/AGENTS.md");
  }
  auto c = scan_agent_config(h.env, {}, {}, projects);
  EXPECT_EQ(names_of(c.mcp_servers), servers);
  EXPECT_EQ(names_of(c.items), items);
  std::vector<std::string> got;
  for (const auto& i : c.instructions) got.push_back(i.path);
  EXPECT_EQ(got, files);
}

TEST(ConfigScan, JsonPointer) {
  // In a pointer "~1" stands for "/" and "~0" for "~", so "/a~1b/m~0n/1" goes through "a/b" and
  // "m~n" to index 1, the value 11.
  auto doc = j8::json::parse_value(R"({"a/b":{"m~n":[10,11]},"":1})");
  EXPECT_EQ(json_pointer(doc, "/a~1b/m~0n/1")->as_int64(), 11);
  // "/" asks for the member with the empty key, while the empty pointer is the document itself,
  // returned by address and not as a copy.
  EXPECT_EQ(json_pointer(doc, "/")->as_int64(), 1);
  EXPECT_EQ(json_pointer(doc, ""), &doc);
  // Each of these gives null: an unknown key, an index past the two elements, an index with a
  // leading zero, a pointer without its first slash, and "-", which names the place after the last
  // element.
  for (const char* none : {"/x", "/a~1b/m~0n/2", "/a~1b/m~0n/01", "a", "/a~1b/m~0n/-"}) {
    EXPECT_EQ(json_pointer(doc, none), nullptr) << none;
  }
}

}  // namespace
}  // namespace j8::agentkit

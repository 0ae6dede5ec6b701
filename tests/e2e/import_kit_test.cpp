// GET /v1/import/config and /v1/import/projects on the real daemon, read with
// curl: the MCP servers, skills, commands, hooks and instruction files of a
// home set up like a person's (Claude Code, Codex, VS Code and a project
// Claude Code knows), names and flags only, no argument, token or URL path in
// the answer; and the projects its editors and agents remember.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>

#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

void put(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> column(const json::value& list, std::string_view member) {
  std::vector<std::string> out;
  for (const auto& e : list.as_array()) out.emplace_back(e.at(member).as_string());
  return out;
}

TEST(ImportKitRoutes, TheAgentsSetUpInAHomeAndItsProjects) {
  stdfs::path root = stdfs::temp_directory_path() / ("j8-e2e-import-config-" + std::to_string(::getpid()));
  stdfs::remove_all(root);
  const stdfs::path user = root / "user", project = root / "work" / "app";
  put(user / ".claude.json",
      R"({"mcpServers":{"tracker":{"command":"npx -y @acme/tracker-mcp --token sk-live-123"}},)"
      R"("projects":{")" + project.string() + R"(":{"mcpServers":{"db":{"command":"pg-mcp","env":{"PGPASSWORD":"hunter2"}}}}}})");
  put(user / ".claude/settings.json", R"({"hooks":{"Stop":[]},"env":{"API_TOKEN":"t0k3n"}})");
  put(user / ".claude/skills/review/SKILL.md", "---\nname: review\n---\n");
  put(user / ".claude/commands/git/ship.md", "ship it");
  put(user / ".codex/config.toml", "[mcp_servers.docs]\nurl = \"https://docs.example.com/mcp?key=abc\"\n");
  // The fixture's XDG_CONFIG_HOME is root/config.
  put(root / "config/Code/User/mcp.json", "{\n  // mine\n  \"servers\": {\"web\": {\"url\": \"http://127.0.0.1:9/x\"},},\n}\n");
  put(project / ".mcp.json", R"({"mcpServers":{"db":{"command":"pg-mcp"}}})");
  put(project / "AGENTS.md", "be kind\n");
  put(project / ".git/config", "[remote \"origin\"]\n\turl = git@github.com:Acme/App.git\n");
  put(root / "config/Code/User/globalStorage/storage.json",
      R"({"windowsState":{"lastActiveWindow":{"folder":"file://)" + (root / "work" / "other").string() + R"("}}})");
  stdfs::create_directories(root / "work" / "other");

  std::uint16_t port = j8::e2e::free_port();
  j8::e2e::Daemon d(root / "config", std::to_string(port));
  d.env["HOME"] = user.string();
  d.env["USER"] = "j8owner";
  d.start();
  ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();

  auto a = j8::e2e::curl_get(port, "/v1/import/config", 50s);
  ASSERT_EQ(a.status, 200) << a.body << d.log();
  json::value v = json::parse(a.body);
  const auto& o2 = v.as_object();
  std::vector<std::string> keys;
  for (const auto& kv : o2) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"mcpServers", "items", "instructions", "settingsEnvNames"}));

  EXPECT_EQ(column(v.at("mcpServers"), "name"), (std::vector<std::string>{"tracker", "db", "web", "docs"}));
  const auto& tracker = v.at("mcpServers").as_array()[0];
  EXPECT_EQ(tracker.at("command"), "npx");
  EXPECT_EQ(tracker.at("package"), "@acme/tracker-mcp");
  EXPECT_EQ(tracker.at("usesSecrets"), true);
  // The project's server is the one Claude Code lists for it: one entry, two sources.
  const auto& db = v.at("mcpServers").as_array()[1];
  EXPECT_EQ(db.at("envNames"), json::parse(R"(["PGPASSWORD"])"));
  EXPECT_EQ(column(db.at("sources"), "scope"), (std::vector<std::string>{"local", "project"}));
  EXPECT_EQ(v.at("mcpServers").as_array()[3].at("urlHost"), "docs.example.com");

  EXPECT_EQ(column(v.at("items"), "name"), (std::vector<std::string>{"Stop", "review", "git:ship"}));
  EXPECT_EQ(column(v.at("items"), "kind"), (std::vector<std::string>{"hook", "skill", "command"}));
  EXPECT_EQ(v.at("items").as_array()[1].at("source").at("path"), "~/.claude/skills");
  ASSERT_EQ(v.at("instructions").as_array().size(), 1u);
  EXPECT_EQ(v.at("instructions").as_array()[0].at("fileName"), "AGENTS.md");
  EXPECT_EQ(v.at("instructions").as_array()[0].at("size"), 8);
  EXPECT_EQ(v.at("settingsEnvNames"), json::parse(R"([["~/.claude/settings.json",["API_TOKEN"]]])"));

  for (const char* secret : {"sk-live-123", "hunter2", "t0k3n", "key=abc", "/mcp?", "--token"}) {
    EXPECT_EQ(a.body.find(secret), std::string::npos) << secret;
  }

  // The projects: Claude Code's project (a GitHub clone) and VS Code's folder.
  auto p = j8::e2e::curl_get(port, "/v1/import/projects", 50s);
  ASSERT_EQ(p.status, 200) << p.body;
  json::value projects = json::parse(p.body);
  EXPECT_EQ(column(projects.at("projects"), "path"),
            (std::vector<std::string>{project.string(), (root / "work" / "other").string()}));
  const auto& app = projects.at("projects").as_array()[0].as_object();
  std::vector<std::string> members;
  for (const auto& kv : app) members.emplace_back(kv.key());
  EXPECT_EQ(members, (std::vector<std::string>{"id", "path", "title", "git", "sources", "threadCount", "lastActive",
                                               "worktrees", "isWorktreeOf", "hidden"}));
  EXPECT_EQ(app.at("title"), "Acme/App");
  EXPECT_EQ(app.at("git"), json::parse(R"({"remoteKey":"github.com/acme/app","repository":"Acme/App"})"));
  EXPECT_EQ(app.at("sources"), json::parse(R"(["claude_projects"])"));
  EXPECT_EQ(app.at("hidden"), false);
  EXPECT_EQ(projects.at("projects").as_array()[1].at("sources"), json::parse(R"(["editor:code"])"));
  auto found = j8::e2e::curl_get(port, "/v1/import/projects?q=ACME", 50s);
  EXPECT_EQ(column(json::parse(found.body).at("projects"), "title"), (std::vector<std::string>{"Acme/App"}));
  auto none = j8::e2e::curl_get(port, "/v1/import/projects?q=nothing-like-it", 50s);
  EXPECT_EQ(none.body, R"({"projects":[]})");
  auto twice = j8::e2e::curl_get(port, "/v1/import/projects?q=a&q=b", 50s);
  EXPECT_EQ(twice.status, 400) << twice.body;

  d.stop(SIGTERM);
  std::ifstream audit(d.audit_path());
  std::string log((std::istreambuf_iterator<char>(audit)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("import config"), std::string::npos);
  EXPECT_NE(log.find("import projects: 2"), std::string::npos);
  EXPECT_NE(log.find("import projects: 0"), std::string::npos);
  stdfs::remove_all(root);
}

}  // namespace

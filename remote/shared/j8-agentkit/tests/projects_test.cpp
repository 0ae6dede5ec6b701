/*
 * Checks how folders on disk become a list of projects. Source readers and direct calls put
 * sightings into a ProjectCollector; build_project_list then applies the path filter, groups
 * folders by their git repository and links the threads to the result. Git facts are read from
 * configurations and folders, and the real git supplies both the repositories and the answers to
 * compare with. ProjectGuess has to name the same ids as the list without building one, apart from
 * linked worktrees that the list folds away.
 */
#include "remote/shared/j8-agentkit/src/projects/projects.hpp"

#include <gtest/gtest.h>

#include "base/process/process.hpp"
#include "remote/shared/j8-agentkit/tests/helpers.hpp"

namespace j8::agentkit {
namespace {

using testing::TempDir;
using testing::write_file;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The real git, with no user or system configuration of this machine.
std::string git(const fs::path& cwd, std::vector<std::string> args) {
  // A commit needs an identity, and git by default refuses to clone a submodule from a local path,
  // so both are set for each call. These options must stand before the subcommand, which is why
  // the caller's arguments are appended after them.
  std::vector<std::string> argv{"git", "-c", "user.name=t", "-c", "user.email=t@example.com", "-c",
                                "init.defaultBranch=main", "-c", "protocol.file.allow=always"};
  argv.insert(argv.end(), args.begin(), args.end());
  j8::process::CaptureOptions o;
  o.cwd = cwd;
  o.timeout = 60s;
  // HOME moves as well because git by default also looks for ignore and attribute rules below it,
  // not just for the global configuration.
  o.env_changes = {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"HOME", cwd.string()}};
  auto r = j8::process::run_capture(argv, o);
  // An ASSERT would not compile here, as it returns without a value from a function that returns a
  // string. A failed command is therefore recorded and the test goes on.
  EXPECT_TRUE(r.status.success()) << "git " << args.front() << ": " << r.err;
  // Trailing newlines are cut so that the output can be compared directly as a path or a URL.
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

AgentEnv env_at(const fs::path& home) { return build_agent_env_from({{"HOME", home.string()}}, "dev"); }

TEST(GitFacts, RemoteKeysAndRepositories) {
  struct Case {
    std::string_view url, key;
    std::optional<std::string_view> repository;
  } cases[] = {
      {"git@github.com:Acme/Widget.git", "github.com/acme/widget", "Acme/Widget"},
      {"https://user@GitHub.com:443/Acme/Widget/", "github.com/acme/widget", "Acme/Widget"},
      {"https://github.com/Acme", "github.com", std::nullopt},
      {"https://dev.azure.com/org/proj/_git/repo", "dev.azure.com/org/proj/repo", std::nullopt},
      {"git@ssh.dev.azure.com:v3/org/proj/repo", "dev.azure.com/org/proj/repo", std::nullopt},
      {"https://acct.visualstudio.com/proj/_git/repo", "dev.azure.com/proj/repo", std::nullopt},
      {"file:///srv/repo.git", "local", std::nullopt},
      {"../other-repo", "local", std::nullopt},
      {"C:/repo", "local", std::nullopt},
      {"C:/src/repo", "c/src/repo", std::nullopt},
      {"https://gitlab.example.com/g/sub/r.GIT", "gitlab.example.com/g/sub/r.git", std::nullopt},
      {"ssh://git@host:2222/a/b?x#y", "host/a/b", std::nullopt},
      {"https:///a/b", "", std::nullopt},
      {"ftp://host/a/b", "local", std::nullopt},
      {"https://github.com/a/b/c", "github.com/a/b/c", std::nullopt},
  };
  // The key is made for comparing, so user, port, query and letter case are dropped, and the Azure
  // spellings lose their _git or v3 part. The .git ending is removed only in lower case: r.GIT
  // becomes r.git. C:/src/repo reads like a host named C with two path parts and gives c/src/repo,
  // while C:/repo has just one part and is local.
  for (const auto& c : cases) {
    EXPECT_EQ(remote_key(c.url), c.key) << c.url;
    // The repository keeps its letter case, since it is shown as a title, and exists only for
    // github.com with exactly an owner and a name. So github.com/a/b/c has a key but no
    // repository.
    EXPECT_EQ(github_repository(c.url), c.repository ? std::optional<std::string>(*c.repository) : std::nullopt) << c.url;
  }
}

TEST(GitFacts, RemoteUrlOfAConfig) {
  struct Case {
    std::string_view config;
    std::optional<std::string_view> url;
  } cases[] = {
      {"[remote.Origin]\n url = a\n[remote \"up\"]\n url = b\n", "a"},
      {"[remote \"Origin\"]\n url = x\n[remote \"upstream\"]\n url = u\n", "u"},
      {"[remote \"Origin\"]\n url = x\n", "x"},
      {"[remote \"origin\"]\n\turl = \"a#b\" ; comment\n", "a#b"},
      {"[remote \"origin\"]\n url = first\n url = second\n", "first"},
      {"[core]\n url = no\n", std::nullopt},
      {"[remote \"origin\"]\n URL = https://h/a/\\\nb\n", "https://h/a/b"},
      {"[remote \"origin\"]\n # url = c\n fetch = +refs\n url =   \n", std::nullopt},
      {"[remote \"o\"]\n url = one\n[remote \"origin\"]\n url = two\n", "two"},
      {"[remote \"origin\"]\n url = a\\\\b\\", "a\\b"},
  };
  // The name origin wins wherever it stands, then upstream, and a config with neither still gives
  // a URL it has. Quoted remote names are case sensitive, so Origin loses to upstream. Within
  // origin the first url counts, an empty one counts as none, a hash inside quotes is kept, and a
  // backslash at a line's end joins the next line.
  for (const auto& c : cases) {
    EXPECT_EQ(read_remote_url(c.config), c.url ? std::optional<std::string>(*c.url) : std::nullopt) << c.config;
  }
}

TEST(GitFacts, AgainstRealGit) {
  TempDir t;
  fs::path main = t / "main", sub_src = t / "sub-src";
  fs::create_directories(main);
  fs::create_directories(sub_src);
  git(sub_src, {"init", "-q"});
  write_file(sub_src / "s.txt", "s");
  git(sub_src, {"add", "."});
  git(sub_src, {"commit", "-qm", "s"});
  git(main, {"init", "-q"});
  // Adding upstream first puts it ahead of origin in the config, so taking merely the first remote
  // would give Up/Stream instead of the expected Acme/Widget.
  git(main, {"remote", "add", "upstream", "https://github.com/Up/Stream.git"});
  git(main, {"remote", "add", "origin", "git@github.com:Acme/Widget.git"});
  write_file(main / "deep/a/b/f.txt", "x");
  git(main, {"add", "."});
  git(main, {"commit", "-qm", "one"});
  // A submodule has a .git file rather than a folder, just as a linked worktree does, yet it must
  // come out as plain. The kind cannot be told from the file alone.
  git(main, {"submodule", "add", "-q", sub_src.string(), "vendor/sub"});
  git(main, {"commit", "-qm", "sub"});
  // This has to follow the commits: the new worktree checks out the committed files, and the table
  // below needs its deep/a folder.
  git(main, {"worktree", "add", "-q", (t / "wt").string()});
  auto env = env_at(t.path());

  struct Case {
    fs::path folder;
    GitRepo::Kind kind;
  } cases[] = {{main, GitRepo::Kind::plain},
               {main / "deep/a/b", GitRepo::Kind::plain},
               {main / "vendor/sub", GitRepo::Kind::plain},
               {t / "wt", GitRepo::Kind::linked_worktree},
               {t / "wt/deep/a", GitRepo::Kind::linked_worktree}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto repo = find_git_repo(env, c.folder);
    ASSERT_TRUE(repo);
    EXPECT_EQ(repo->kind, c.kind);
    EXPECT_EQ(repo->work_tree, fs::path(git(c.folder, {"rev-parse", "--show-toplevel"})));
    // For a linked worktree the git folder is the one shared with the main repository, while the
    // work tree stays the linked folder. Git may print the shared folder as a relative path, hence
    // the absolute format, and the canonical form evens out different spellings of one path.
    EXPECT_EQ(fs::weakly_canonical(repo->git_dir),
              fs::path(git(c.folder, {"rev-parse", "--path-format=absolute", "--git-common-dir"})));
    auto id = git_identity(env, *repo);
    std::string url = git(c.folder, {"config", "--get", c.folder.string().find("vendor") != std::string::npos
                                                            ? "remote.origin.url"
                                                            : "remote.origin.url"});
    EXPECT_EQ(id.remote_key, remote_key(url));
    if (c.folder.string().find("vendor") == std::string::npos) {
      EXPECT_EQ(id.repository, "Acme/Widget");
    } else {
      // The submodule's own config names its own origin.
      EXPECT_EQ(url, sub_src.string());
      EXPECT_EQ(id.remote_key, "local");
    }
  }
  // The search climbs towards the root, so this also relies on no folder above the temporary one
  // being a work tree.
  EXPECT_FALSE(find_git_repo(env, t.path()));

  // 41 folders are looked at: the work tree 40 levels up is found, 41 is not.
  fs::path deep = main;
  for (int i = 0; i < 41; ++i) deep /= "d";
  fs::create_directories(deep);
  // The starting folder counts as the first. From the full path main would be the 42nd folder
  // looked at, and from its parent it is the 41st and last.
  EXPECT_FALSE(find_git_repo(env, deep));
  EXPECT_EQ(find_git_repo(env, deep.parent_path())->work_tree, main);

  // A ".git" file without a gitdir line ends the search there.
  write_file(main / "deep/.git", "nothing here\n");
  EXPECT_FALSE(find_git_repo(env, main / "deep/a"));
}

TEST(ProjectPathFilter, Rules) {
  // TMPDIR makes /scratch a temporary root next to /tmp. Such a root is excluded itself, but
  // folders inside it, such as /scratch/p, remain.
  AgentEnv env = build_agent_env_from({{"HOME", "/home/me"}, {"TEMP", "  "}, {"TMPDIR", "/scratch"}}, "dev");
  ProjectPathFilter f(env, {"/srv/hidden"});
  // Downloads and the trash are excluded under the home, whereas node_modules and the agents' own
  // worktree folders are excluded wherever they occur in a path.
  for (const char* out : {"/home/me", "/home/me/", "/", "/tmp", "/scratch", "/home/me/Downloads/x", "/home/me/.Trash",
                          "/home/me/Documents/Codex/a", "/var/folders/xy", "/srv/hidden/p", "/r/.claude/worktrees/f",
                          "/srv/app/node_modules", "/srv/app/node_modules/pkg", "/a/.codex/worktrees/b/c"}) {
    EXPECT_TRUE(f.excludes(out)) << out;
  }
  // Whole segments are compared, with letter case, so /srv/hiddenx does not fall under /srv/hidden
  // and downloads is not Downloads. A folder named with two spaces is not trimmed down to the
  // root.
  for (const char* in : {"/home/me/src", "/tmp/x", "/home/me/downloads/proj", "/home/me/Documents/other", "/scratch/p",
                         "/srv/hiddenx", "/  "}) {
    EXPECT_FALSE(f.excludes(in)) << in;
  }
}

TEST(ProjectList, SightingsBecomeProjects) {
  TempDir t;
  fs::path home = t / "home";
  fs::path repo = home / "src/widget", other = home / "src/plain", wt = home / "src/widget-wt";
  fs::create_directories(repo / "a");
  fs::create_directories(repo / "b");
  fs::create_directories(other);
  // Differs from the folder above only in case, so this test needs a file system that tells the
  // two apart.
  fs::create_directories(home / "src/Plain");
  git(repo, {"init", "-q"});
  git(repo, {"remote", "add", "origin", "https://github.com/Acme/Widget"});
  write_file(repo / "a/f", "x");
  git(repo, {"add", "."});
  git(repo, {"commit", "-qm", "c"});
  git(repo, {"worktree", "add", "-q", wt.string()});
  // This main repository is never sighted, so its worktree has no project to be folded into and
  // must stand in the list by itself.
  fs::path lone_main = t / "lone", lone_wt = home / "src/lone-wt";
  fs::create_directories(lone_main);
  git(lone_main, {"init", "-q"});
  write_file(lone_main / "f", "x");
  git(lone_main, {"add", "."});
  git(lone_main, {"commit", "-qm", "c"});
  git(lone_main, {"worktree", "add", "-q", lone_wt.string()});

  AgentEnv env = env_at(home);
  ProjectCollector c;
  c.add_seen_at(repo / "a", "editor:code", 100);
  c.add_seen_at(repo / "b/", "claude_history", 300);
  c.add(other, "editor:cursor");
  c.add(home / "src/Plain", "editor:cursor");
  c.add(home / "gone", "editor:code");
  c.add("relative/x", "editor:code");
  c.add(home / "Downloads", "editor:code");
  c.add(lone_wt, "editor:code");
  // Eight were added. The relative path is refused at once, because it names no definite folder;
  // the missing folder and Downloads stay until the list is built.
  EXPECT_EQ(c.sightings().size(), 7u);
  std::vector<ProjectThread> threads{
      {(wt / "a").string(), 500, "codex", false, std::nullopt},
      {repo.string(), 50, "claude_cli", true, std::nullopt},
      {(home / "gone").string(), 1, "codex", false, "kept"},
  };
  // Threads are changed in place: each one whose folder belongs to a project receives that
  // project's id, which is checked further down.
  auto list = build_project_list(env, c, threads, ProjectPathFilter(env, {}));
  // Four projects remain. The two sightings inside the repository and its worktree share one
  // entry, and the missing folder and Downloads are left out.
  std::vector<std::string> paths;
  for (const auto& p : list) paths.push_back(p.path);
  // Without times, by path bytes: "P" before "l".
  EXPECT_EQ(paths, (std::vector<std::string>{repo.string(), (home / "src/Plain").string(), lone_wt.string(),
                                             other.string()}));
  const auto& w = list[0];
  EXPECT_EQ(w.id, "proj:dev:" + repo.string());
  EXPECT_EQ(w.title, "Acme/Widget");
  EXPECT_EQ(w.git, (GitIdentity{"github.com/acme/widget", "Acme/Widget"}));
  // The codex thread ran in the worktree, so it adds its time and its count here but not its
  // source. The claude_cli thread ran in the repository itself and does add its source.
  EXPECT_EQ(w.sources, (std::vector<std::string>{"claude_cli", "editor:code", "claude_history"}));
  EXPECT_EQ(w.last_active, 500);
  // Two threads carry this project's id, but the one flagged true is not counted.
  EXPECT_EQ(w.thread_count, 1u);
  EXPECT_EQ(w.worktrees, (std::vector<std::string>{wt.string()}));
  EXPECT_EQ(threads[0].project_id, w.id);
  EXPECT_EQ(threads[1].project_id, w.id);
  // Its folder no longer exists and matches no project, so the id it already had is left
  // untouched.
  EXPECT_EQ(threads[2].project_id, "kept");
  EXPECT_EQ(list[2].is_worktree_of, lone_main.string());
  EXPECT_EQ(list[1].title, "Plain");
  EXPECT_FALSE(list[3].git);
  // Absent values are written as null rather than omitted. The path is pasted in as it is, so the
  // temporary folder's name must hold nothing that JSON would escape.
  EXPECT_EQ(j8::json::to_json(list[3]),
            R"({"id":"proj:dev:)" + other.string() + R"(","path":")" + other.string() +
                R"(","title":"plain","git":null,"sources":["editor:cursor"],"threadCount":0,"lastActive":null,"worktrees":[],"isWorktreeOf":null})");

  // Ahead of the list, a folder's guess is the id the list gives it, but for
  // a linked worktree whose main repository is a project (the list folds it
  // into that one).
  ProjectGuess guess(env);
  struct Case {
    std::optional<std::string> cwd, id;
  };
  for (const auto& g : std::vector<Case>{{(repo / "a").string(), w.id},
                                         {(repo / "b/").string(), w.id},
                                         {other.string(), list[3].id},
                                         {(home / "src/Plain").string(), list[1].id},
                                         {lone_wt.string(), list[2].id},
                                         {(home / "gone").string(), std::nullopt},
                                         {"relative/x", std::nullopt},
                                         {"", std::nullopt},
                                         {(home / "Downloads").string(), std::nullopt},
                                         {std::nullopt, std::nullopt},
                                         {(wt / "a").string(), "proj:dev:" + wt.string()}}) {
    EXPECT_EQ(guess(g.cwd), g.id) << g.cwd.value_or("(none)");
    // The second call must give the same answer, including the same absence of one, so nothing
    // kept from the first may alter it.
    EXPECT_EQ(guess(g.cwd), g.id) << "asked again: " << g.cwd.value_or("(none)");
  }
}

TEST(ProjectSources, EditorsAndClaudeCode) {
  struct Uri {
    std::string_view uri;
    std::optional<std::string_view> path;
  } uris[] = {{"file:///c%3A/Users/me/proj", "c:/Users/me/proj"},
              {"file:///home/me/my%20proj", "/home/me/my proj"},
              {"file:///x%zz", "/x%zz"},
              {"file:///x%+1", "/x%+1"},
              {"file:///x%2", "/x%2"},
              {"file:///x%C3%A9", "/x\xC3\xA9"},
              {"file:///x%FF", std::nullopt},
              {"vscode-remote://ssh-remote+h/p", std::nullopt},
              {"file://server/share", "server/share"}};
  // Malformed escapes stay as written, and %+1 is among them because a lenient number parser would
  // accept the sign. Bytes that do not form UTF-8, such as a lone %FF, reject the whole path. For
  // a drive path the slash before the letter is dropped.
  for (const auto& u : uris) {
    auto p = file_uri_to_path(u.uri);
    EXPECT_EQ(p ? std::optional<std::string>(p->string()) : std::nullopt,
              u.path ? std::optional<std::string>(*u.path) : std::nullopt)
        << u.uri;
  }

  TempDir t;
  fs::path home = t / "home";
  // The numbers 5 and 7 stand where an entry or a string is expected, and a remote workspace names
  // no local folder. Each is skipped without losing its neighbours.
  write_file(home / ".config/Code/User/globalStorage/storage.json",
             R"({"backupWorkspaces":{"folders":[{"folderUri":"file:///w/one"},5]},"windowsState":{"lastActiveWindow":)"
             R"({"folder":"file:///w/two"},"openedWindows":[{"folder":"file:///w/one"},{"folder":7}]},)"
             R"("profileAssociations":{"workspaces":{"file:///w/three":"p","vscode-remote://x/y":"q"}}})");
  // An unreadable store must cost only its own editor: Cursor adds nothing, and the others are
  // still read.
  write_file(home / ".config/Cursor/User/globalStorage/storage.json", "not json");
  write_file(home / ".config/Windsurf/User/globalStorage/storage.json",
             R"({"windowsState":{"lastActiveWindow":{"folder":"file:///w/one"}}})");
  // The home placeholder is expanded and the XML entity decoded, giving /w/a&b. The relative entry
  // and the drive path never reach the collector's sightings.
  write_file(home / ".config/JetBrains/IntelliJIdea2024.1/options/recentProjects.xml",
             "<application><component><option name=\"x\"><map>"
             "<entry key=\"$USER_HOME$/IdeaProjects/demo\" /><entry key=\"/w/a&amp;b\"/>"
             "<entry key=\"relative/dir\"/><entry key=\"C:/work/app\"/></map></option></component></application>");
  write_file(home / ".claude.json", R"({"projects":{"/w/cl":{}},"githubRepoPaths":{"o/r":["/w/clone"]}})");
  // Broken lines and lines without a project are passed over. Of the two times for /w/h the later
  // one is kept, and the date text becomes milliseconds: 2025-01-02 is 1735776000000.
  std::string history = "{\"project\":\"/w/h\",\"timestamp\":1700000000}\nnot json\n{\"timestamp\":5}\n"
                        "{\"project\":\"/w/h\",\"timestamp\":\"2025-01-02T00:00:00Z\"}\n";
  write_file(home / ".claude/history.jsonl", history);
  AgentEnv env = env_at(home);
  ProjectCollector c;
  read_editor_projects(env, c);
  read_claude_projects(env, c);
  read_claude_history(env, home / ".claude", c);
  std::vector<std::string> seen;
  for (const auto& [p, s] : c.sightings()) {
    std::string line = p.string();
    for (const auto& src : s.sources) line += " " + src;
    if (s.last_used) line += " @" + std::to_string(*s.last_used);
    seen.push_back(line);
  }
  // Sightings come in path order, so the temporary home has to sort before /w. The folder /w/one
  // was seen twice by one editor and once by another, and lists each source once.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      (home / "IdeaProjects/demo").string() + " editor:jetbrains",
                      "/w/a&b editor:jetbrains",
                      "/w/cl claude_projects",
                      "/w/clone claude_github_repo_paths",
                      "/w/h claude_history @1735776000000",
                      "/w/one editor:code editor:windsurf",
                      "/w/three editor:code",
                      "/w/two editor:code",
                  }));
}

TEST(ProjectSources, HistoryStopsAtItsLineLimit) {
  TempDir t;
  std::string lines;
  // These lines are valid but name no project, and still use up the limit. The real entry is line
  // kMaxHistoryLines + 1, the first one that must not be read.
  for (std::size_t i = 0; i < kMaxHistoryLines; ++i) lines += "{}\n";
  lines += "{\"project\":\"/w/late\"}\n";
  write_file(t / "h/history.jsonl", lines);
  ProjectCollector c;
  read_claude_history(env_at(t.path()), t / "h", c);
  EXPECT_TRUE(c.sightings().empty());
}

}  // namespace
}  // namespace j8::agentkit

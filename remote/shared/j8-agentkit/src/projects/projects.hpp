// The person's projects: folders their editors and agents remember (and the
// folders of imported conversations), each resolved to its git repository,
// temporary and tool folders left out, linked worktrees folded into their
// repository, newest first. Plain blocking code on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/json/record.hpp"
#include "remote/shared/j8-agentkit/src/env.hpp"
#include "remote/shared/j8-agentkit/src/projects/git.hpp"

namespace j8::agentkit {

struct ProjectSighting {
  std::vector<std::string> sources;
  std::optional<std::int64_t> last_used;
};

// Folder sightings by path, ordered component by component (separators are
// not characters of the order; the first written form is kept).
class ProjectCollector {
 public:
  struct PathLess {
    bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const { return a.compare(b) < 0; }
  };
  using Map = std::map<std::filesystem::path, ProjectSighting, PathLess>;

  // Nothing for an empty or relative path.
  void add(std::filesystem::path path, std::string_view source);
  void add_seen_at(std::filesystem::path path, std::string_view source, std::optional<std::int64_t> at);
  const Map& sightings() const { return map_; }

 private:
  ProjectSighting* sighting(std::filesystem::path&& path, std::string_view source);
  Map map_;
};

// Folders that are not projects: home, temporary folders, downloads, trash,
// tools' throw-away worktrees and package folders.
class ProjectPathFilter {
 public:
  ProjectPathFilter(const AgentEnv& env, std::vector<std::filesystem::path> further);
  bool excludes(const std::filesystem::path& path) const;

 private:
  std::vector<std::filesystem::path> exact_, folders_;
  bool fold_case_;
};

struct ImportedProject {
  std::string id;
  std::string path;
  std::string title;
  std::optional<GitIdentity> git;
  std::vector<std::string> sources;
  std::uint64_t thread_count = 0;
  std::optional<std::int64_t> last_active;
  std::vector<std::string> worktrees;
  std::optional<std::string> is_worktree_of;
};

// What the project list reads of an imported conversation, and the project
// id it gives it.
struct ProjectThread {
  std::optional<std::string> cwd;
  std::optional<std::int64_t> updated_at;
  std::string source;  // "claude_cli", "codex", "acp:<agent>", ...
  bool is_fork_or_duplicate = false;
  std::optional<std::string> project_id;
};

// Where a sighted folder's project is: its git work tree, else the folder
// itself; nothing for a folder that is gone or left out.
struct ProjectRoot {
  std::filesystem::path root;
  std::optional<GitRepo> repo;
};
std::optional<ProjectRoot> project_root(const AgentEnv& env, const ProjectPathFilter& filter,
                                        const std::filesystem::path& folder);
std::string project_id_of(const AgentEnv& env, std::string_view root_key);

// The project id build_project_list will give a thread of folder `cwd`,
// ahead of the list: the same unless the folder is a linked worktree whose
// main repository is a project too (then the list gives the main one's).
// Each folder is looked at once.
class ProjectGuess {
 public:
  explicit ProjectGuess(const AgentEnv& env);
  std::optional<std::string> operator()(const std::optional<std::string>& cwd);

 private:
  const AgentEnv& env_;
  ProjectPathFilter filter_;
  std::unordered_map<std::string, std::optional<std::string>> ids_;
};

std::vector<ImportedProject> build_project_list(const AgentEnv& env, const ProjectCollector& collector,
                                                std::vector<ProjectThread>& threads, const ProjectPathFilter& filter);

// The recent-project sources.
void read_editor_projects(const AgentEnv& env, ProjectCollector& out);
void read_claude_projects(const AgentEnv& env, ProjectCollector& out);
void read_claude_history(const AgentEnv& env, const std::filesystem::path& login_home, ProjectCollector& out);
std::vector<std::filesystem::path> parse_vscode_storage(std::string_view text);
std::vector<std::filesystem::path> parse_jetbrains_recent_projects(std::string_view text,
                                                                   const std::filesystem::path& home);
std::optional<std::filesystem::path> file_uri_to_path(std::string_view uri);

inline constexpr std::size_t kMaxHistoryLines = 200000;

}  // namespace j8::agentkit

template <>
struct j8::json::Record<j8::agentkit::ImportedProject> {
  using T = j8::agentkit::ImportedProject;
  static constexpr std::string_view name = "ImportedProject";
  static constexpr auto members = std::make_tuple(
      field("id", &T::id), field("path", &T::path), field("title", &T::title), field("git", &T::git),
      field("sources", &T::sources), field("threadCount", &T::thread_count), field("lastActive", &T::last_active),
      field("worktrees", &T::worktrees), field("isWorktreeOf", &T::is_worktree_of));
};

/*
 * Turns remembered folders into a list of projects. The readers parse the files of editors and
 * agents and put the paths into a ProjectCollector, which must be filled before build_project_list
 * runs. That function adds the folders of the threads, resolves them with project_root and groups
 * them by the path key of the root. It then writes project ids back into the caller's threads and
 * folds linked worktrees into their main repository. ProjectGuess uses the same project_root and
 * project_id_of for one folder at a time, which keeps its ids in step with the list.
 */
#include "remote/shared/j8-agentkit/src/projects/projects.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/json/value.hpp>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "remote/shared/j8-agentkit/src/config/scan.hpp"
#include "remote/shared/j8-agentkit/src/records/claude.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace fs = std::filesystem;

// Finds or creates the entry of a path and notes the source once, in order of first appearance.
// Null means the path was refused. The pointer stays good while the map grows, since std::map does
// not move its nodes.
ProjectSighting* ProjectCollector::sighting(fs::path&& path, std::string_view source) {
  if (path.empty() || !path.is_absolute()) return nullptr;
  auto& s = map_.try_emplace(std::move(path)).first->second;
  if (std::find(s.sources.begin(), s.sources.end(), source) == s.sources.end()) s.sources.emplace_back(source);
  return &s;
}

void ProjectCollector::add(fs::path path, std::string_view source) { (void)sighting(std::move(path), source); }

void ProjectCollector::add_seen_at(fs::path path, std::string_view source, std::optional<std::int64_t> at) {
  auto* s = sighting(std::move(path), source);
  if (!s) return;
  // The latest time wins whatever the order of calls: 50, then 80, then 60 leaves 80. A sighting
  // without a time leaves a known one alone.
  if (!s->last_used) {
    s->last_used = at;
  } else if (at && *at > *s->last_used) {
    s->last_used = at;
  }
}

ProjectPathFilter::ProjectPathFilter(const AgentEnv& env, std::vector<fs::path> further)
    : fold_case_(folds_case(env.platform)) {
  // These leave out only the folder itself: home is no project, but a folder in it may be one.
  exact_ = {env.home, "/", "/tmp", "/private/tmp", fs::temp_directory_path()};
  for (const char* name : {"TMPDIR", "TEMP"}) {
    auto it = env.vars.find(name);
    if (it != env.vars.end() && !trim(it->second).empty()) exact_.emplace_back(it->second);
  }
  // These leave out what lies inside them as well.
  folders_ = {env.home / "Downloads", env.home / "Documents" / "Codex", env.home / ".Trash"};
  if (env.unix_folders) {
    folders_.emplace_back("/private/var/folders");
    folders_.emplace_back("/var/folders");
  }
  for (auto& f : further) folders_.push_back(std::move(f));
}

bool ProjectPathFilter::excludes(const fs::path& path) const {
  std::string key = normalize_path_key(path, fold_case_);
  for (const auto& e : exact_) {
    if (normalize_path_key(e, fold_case_) == key) return true;
  }
  for (const auto& f : folders_) {
    if (path_within_folder(path, f, fold_case_)) return true;
  }
  // The added slash lets a path that ends in such a folder match too: "/a/node_modules" becomes
  // "/a/node_modules/".
  std::string t = key + "/";
  for (std::string_view fragment :
       {"/.t3/worktrees/", "/.j8/worktrees/", "/.claude/worktrees/", "/.codex/worktrees/", "/node_modules/"}) {
    if (t.find(fragment) != std::string::npos) return true;
  }
  return false;
}

namespace {

std::string path_text(const fs::path& p) { return j8::text::to_valid_utf8(p.string()); }

// The repository name wins over the folder's. A path with a trailing slash has an empty filename,
// so "/a/b/" takes "b" from its parent path; a bare "/" has no name at all and is shown whole.
std::string title_of(const fs::path& folder, const std::optional<GitIdentity>& git) {
  if (git && git->repository) return *git->repository;
  fs::path name = folder.filename();
  if (name.empty()) name = folder.parent_path().filename();
  return name.empty() ? path_text(folder) : path_text(name);
}

void merge_sources(std::vector<std::string>& into, const std::vector<std::string>& from) {
  for (const auto& s : from) {
    if (std::find(into.begin(), into.end(), s) == into.end()) into.push_back(s);
  }
}

void later(std::optional<std::int64_t>& into, std::optional<std::int64_t> other) {
  if (other && (!into || *other > *into)) into = other;
}

}  // namespace

// Asks the filter three times, since each step can lead somewhere else: the path as written, the
// folder after symbolic links, and the git work tree. With a repository in home itself, "~/notes"
// resolves to home and so gives nothing.
std::optional<ProjectRoot> project_root(const AgentEnv& env, const ProjectPathFilter& filter, const fs::path& p) {
  if (filter.excludes(p)) return std::nullopt;
  std::error_code ec;
  if (!fs::is_directory(p, ec)) return std::nullopt;
  fs::path f = fs::canonical(p, ec);
  // A path that cannot be made canonical is used as written, not dropped.
  f = ec ? p : fs::path(strip_verbatim_prefix(f.string()));
  if (filter.excludes(f)) return std::nullopt;
  ProjectRoot out{f, find_git_repo(env, f)};
  if (out.repo) {
    if (filter.excludes(out.repo->work_tree)) return std::nullopt;
    out.root = out.repo->work_tree;
  }
  return out;
}

// The id depends only on the creator and the root's key, so the same root gets the same id in each
// run and in ProjectGuess.
std::string project_id_of(const AgentEnv& env, std::string_view root_key) {
  return "proj:" + env.creator + ":" + std::string(root_key);
}

// Keeps a reference to env, which must outlive this object. The filter gets no further folders, so
// it equals the list's filter only when that has none either.
ProjectGuess::ProjectGuess(const AgentEnv& env) : env_(env), filter_(env, {}) {}

std::optional<std::string> ProjectGuess::operator()(const std::optional<std::string>& cwd) {
  if (!cwd) return std::nullopt;
  fs::path p(*cwd);
  // As a sighting: an empty or relative folder is none.
  if (p.empty() || !p.is_absolute()) return std::nullopt;
  // The new entry starts as none and stays so when no project is found, so a missing or excluded
  // folder is not looked at again either.
  auto [it, fresh] = ids_.try_emplace(env_.path_key(p));
  if (fresh) {
    if (auto found = project_root(env_, filter_, p)) it->second = project_id_of(env_, env_.path_key(found->root));
  }
  return it->second;
}

std::vector<ImportedProject> build_project_list(const AgentEnv& env, const ProjectCollector& collector,
                                                std::vector<ProjectThread>& threads, const ProjectPathFilter& filter) {
  // The caller's collector is const, so the folders of the threads go into a copy.
  ProjectCollector all = collector;
  for (const auto& t : threads) {
    if (t.cwd) all.add_seen_at(fs::path(*t.cwd), t.source, t.updated_at);
  }
  // Path key of each folder looked at, with the key of its root in `table`, or none when it has no
  // project. The thread pass below relies on it.
  std::unordered_map<std::string, std::optional<std::string>> seen;
  std::map<std::string, ImportedProject> table;
  std::vector<std::pair<fs::path, fs::path>> links;

  for (const auto& [p, sighting] : all.sightings()) {
    std::string k = env.path_key(p);
    if (seen.contains(k)) continue;
    auto found = project_root(env, filter, p);
    if (!found) {
      seen.emplace(k, std::nullopt);
      continue;
    }
    const fs::path& root = found->root;
    std::optional<GitIdentity> git;
    if (const auto& repo = found->repo) {
      // The main repository is the folder around the common ".git": "/r/app/.git" gives "/r/app".
      // A common folder of another name, as bare repositories often have, points to no work tree,
      // so no link is noted.
      if (repo->kind == GitRepo::Kind::linked_worktree && repo->git_dir.filename() == ".git") {
        links.emplace_back(repo->work_tree, repo->git_dir.parent_path());
      }
      git = git_identity(env, *repo);
    }
    std::string rk = env.path_key(root);
    seen.emplace(k, rk);
    auto [it, fresh] = table.try_emplace(rk);
    ImportedProject& project = it->second;
    // Several folders can share a root, such as "/r/app/src" and "/r/app/docs". The first sets id,
    // path, title and git; the others only add sources and a later time. The title is taken before
    // `git` is moved away.
    if (fresh) {
      project.id = project_id_of(env, rk);
      project.path = path_text(root);
      project.title = title_of(root, git);
      project.git = std::move(git);
    }
    merge_sources(project.sources, sighting.sources);
    later(project.last_active, sighting.last_used);
  }

  for (auto& t : threads) {
    if (!t.cwd) continue;
    auto s = seen.find(env.path_key(fs::path(*t.cwd)));
    if (s == seen.end() || !s->second) continue;
    // Cannot throw: a root key in `seen` was put into `table` in the same step, and nothing has
    // been erased yet.
    auto& project = table.at(*s->second);
    // A fork or duplicate still gets the project id below, but does not raise the count.
    if (!t.is_fork_or_duplicate) ++project.thread_count;
    t.project_id = project.id;
  }

  // Must follow the thread pass, because it moves finished counts and ids. With the main
  // repository in the table, a worktree with 3 threads and a main one with 5 become one project
  // with 8.
  for (const auto& [w, m] : links) {
    std::string wk = env.path_key(w), mk = env.path_key(m);
    auto main = table.find(mk);
    if (main != table.end()) {
      auto wt = table.find(wk);
      // Each sighted folder of a worktree adds a link, so a later one may find the worktree
      // already folded in. A link to itself must not erase the main entry.
      if (wt == table.end() || wt == main) continue;
      ImportedProject removed = std::move(wt->second);
      table.erase(wt);
      for (auto& t : threads) {
        if (t.project_id == removed.id) t.project_id = main->second.id;
      }
      main->second.thread_count += removed.thread_count;
      main->second.worktrees.push_back(removed.path);
      later(main->second.last_active, removed.last_active);
    } else if (auto wt = table.find(wk); wt != table.end()) {
      // The main repository was not sighted as a project, so the worktree stays in the list and
      // only names its path.
      wt->second.is_worktree_of = path_text(m);
    }
  }

  std::vector<ImportedProject> out;
  out.reserve(table.size());
  for (auto& [k, p] : table) out.push_back(std::move(p));
  // Newest first, projects without a time last, equal times by path.
  std::stable_sort(out.begin(), out.end(), [](const ImportedProject& a, const ImportedProject& b) {
    if (a.last_active != b.last_active) {
      if (!a.last_active) return false;
      if (!b.last_active) return true;
      return *a.last_active > *b.last_active;
    }
    return a.path < b.path;
  });
  return out;
}

std::optional<fs::path> file_uri_to_path(std::string_view uri) {
  if (!uri.starts_with("file://")) return std::nullopt;
  std::string_view rest = uri.substr(7);
  std::string bytes;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // An incomplete or non-hex escape is kept as plain text.
    if (rest[i] == '%' && i + 2 < rest.size()) {
      std::string_view two = rest.substr(i + 1, 2);
      // The two bytes may cut a longer character in half; the whole URI is then refused.
      if (!j8::text::is_valid_utf8(two)) return std::nullopt;
      int hi = hex(two[0]), lo = hex(two[1]);
      if (hi >= 0 && lo >= 0) {
        // "%20" gives 2 * 16 + 0 = 32, a space. Skipping two here and one in the loop header
        // passes the whole escape.
        bytes += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    bytes += rest[i];
  }
  // Checked after decoding, as escapes can form bad bytes: "%FF" alone is refused.
  if (!j8::text::is_valid_utf8(bytes)) return std::nullopt;
  std::string_view t = bytes;
  // A Windows drive path loses the URI's leading slash: "/c:/x" becomes "c:/x".
  if (t.size() > 3 && t[0] == '/' && t[2] == ':') t.remove_prefix(1);
  return fs::path(std::string(t));
}

// Collects URIs from four places in the storage document, then keeps those that are file paths.
// Text that does not parse gives an empty list, a place that is absent or of another type is
// passed over, and repeats are left to the collector.
std::vector<fs::path> parse_vscode_storage(std::string_view text) {
  std::vector<fs::path> out;
  boost::json::value doc;
  try {
    doc = j8::json::parse_value(text);
  } catch (const j8::Error&) {
    return out;
  }
  std::vector<std::string> uris;
  auto text_of = [](const boost::json::value* v, std::string_view member) -> const boost::json::value* {
    if (!v || !v->is_object()) return nullptr;
    return v->get_object().if_contains(member);
  };
  auto take = [&](const boost::json::value* v) {
    if (v && v->is_string()) uris.emplace_back(v->get_string());
  };
  if (const auto* folders = json_pointer(doc, "/backupWorkspaces/folders"); folders && folders->is_array()) {
    for (const auto& e : folders->get_array()) take(text_of(&e, "folderUri"));
  }
  take(json_pointer(doc, "/windowsState/lastActiveWindow/folder"));
  if (const auto* windows = json_pointer(doc, "/windowsState/openedWindows"); windows && windows->is_array()) {
    for (const auto& e : windows->get_array()) take(text_of(&e, "folder"));
  }
  if (const auto* ws = json_pointer(doc, "/profileAssociations/workspaces"); ws && ws->is_object()) {
    // Here the member names are the URIs; the values are not read.
    for (const auto& kv : ws->get_object()) uris.emplace_back(kv.key());
  }
  for (const auto& u : uris) {
    if (auto p = file_uri_to_path(u)) out.push_back(std::move(*p));
  }
  return out;
}

// Searches the text for entry keys without an XML parser. Keys that do not become absolute paths
// are dropped.
std::vector<fs::path> parse_jetbrains_recent_projects(std::string_view text, const fs::path& home) {
  std::vector<fs::path> out;
  constexpr std::string_view kOpen = "<entry key=\"";
  std::size_t at = text.find(kOpen);
  while (at != std::string_view::npos) {
    std::size_t start = at + kOpen.size();
    std::size_t next = text.find(kOpen, start);
    // The part stops at the next entry, so a key without a closing quote cannot take in its
    // neighbour's text.
    std::string_view part = text.substr(start, next == std::string_view::npos ? std::string_view::npos : next - start);
    // Moved on before the `continue` below, which would otherwise loop forever on the same entry.
    at = next;
    std::size_t quote = part.find('"');
    if (quote == std::string_view::npos) continue;
    std::string value(part.substr(0, quote));
    for (std::size_t i; (i = value.find("&amp;")) != std::string::npos;) value.replace(i, 5, "&");
    for (std::size_t i; (i = value.find("&quot;")) != std::string::npos;) value.replace(i, 6, "\"");
    fs::path p;
    if (std::string_view(value).starts_with("$USER_HOME$")) {
      // 11 is the length of "$USER_HOME$". The separators after it must go, because joining home
      // with a path that starts with "/" would discard home.
      std::string_view rest = std::string_view(value).substr(11);
      while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
      p = home / fs::path(std::string(rest));
    } else {
      p = fs::path(value);
    }
    if (p.is_absolute()) out.push_back(std::move(p));
  }
  return out;
}

void read_editor_projects(const AgentEnv& env, ProjectCollector& out) {
  for (std::string_view editor : {"Code", "Cursor", "Windsurf", "VSCodium", "Code - Insiders"}) {
    std::string source = "editor:";
    // The source name drops spaces and capitals: "Code - Insiders" becomes "editor:code-insiders".
    for (char c : text::ascii_lowercase(editor)) {
      if (c != ' ') source += c;
    }
    std::string text;
    try {
      text = safe_read_text(env.read, user_config_path(env, editor) / "User" / "globalStorage" / "storage.json");
    } catch (const SafeReadError&) {
      // An editor whose file cannot be read is skipped; the others still count.
      continue;
    }
    for (auto& p : parse_vscode_storage(text)) out.add(std::move(p), source);
  }
  fs::path jetbrains = user_config_path(env, "JetBrains");
  std::vector<ListedEntry> ides;
  try {
    ides = safe_read_dir(env.read, jetbrains);
  } catch (const SafeReadError&) {
    return;
  }
  for (const auto& e : ides) {
    if (!e.is_dir) continue;
    std::string text;
    try {
      text = safe_read_text(env.read, jetbrains / e.name / "options" / "recentProjects.xml");
    } catch (const SafeReadError&) {
      continue;
    }
    for (auto& p : parse_jetbrains_recent_projects(text, env.home)) out.add(std::move(p), "editor:jetbrains");
  }
}

void read_claude_projects(const AgentEnv& env, ProjectCollector& out) {
  ClaudeProjectsView view;
  try {
    view = read_json_file(env.read, env.home / ".claude.json", read_claude_projects_view);
  } catch (const SafeReadError&) {
    return;
  }
  // No time is given here, so these folders show a last use only if another sighting brings one.
  for (const auto& p : view.projects.names) out.add_seen_at(fs::path(p), "claude_projects", std::nullopt);
  for (const auto& [repo, paths] : view.github_repo_paths) {
    for (const auto& p : paths) out.add_seen_at(fs::path(p), "claude_github_repo_paths", std::nullopt);
  }
}

void read_claude_history(const AgentEnv& env, const fs::path& login_home, ProjectCollector& out) {
  try {
    OpenedFile file = safe_open_lines(env.read, login_home / "history.jsonl");
    LineReader lines(file, 0);
    // The limit counts lines read, including those skipped as malformed or without a project.
    for (std::size_t n = 0; n < kMaxHistoryLines; ++n) {
      auto line = lines.next_line();
      if (!line) break;
      HistoryLine h;
      try {
        h = read_history_line(line->first);
      } catch (const j8::json::ReadError&) {
        continue;
      }
      if (!h.project) continue;
      // A line without a usable timestamp still counts as a sighting. Sightings go straight into
      // `out`, so those made before a read failure stay.
      out.add_seen_at(fs::path(*h.project), "claude_history", h.timestamp ? record_timestamp_ms(*h.timestamp) : std::nullopt);
    }
  } catch (const SafeReadError&) {
  }
}

}  // namespace j8::agentkit

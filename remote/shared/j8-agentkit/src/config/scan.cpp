/*
 * Gathers agent settings by probing known paths under the home folder, the given Codex and Claude
 * homes and the project folders, and appends the findings to an AgentConfig. The readers share a
 * pattern: a stat skips a missing path, the safe_read functions fetch the content, a parse
 * follows, and a failure there ends that source alone. User-level sources run first on the calling
 * thread, then the projects, where a listing of each folder decides which steps are worth trying.
 * MCP entries are merged once at the very end, so readers append without looking for duplicates.
 */
#include "remote/shared/j8-agentkit/src/config/scan.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <thread>
#include <unordered_set>

#include <boost/json/value.hpp>

#include "remote/shared/j8-agentkit/src/records/claude.hpp"
#include "remote/shared/j8-agentkit/src/secret_names.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace fs = std::filesystem;

namespace {

// Metadata through links: a regular file, with its size.
std::optional<std::uint64_t> regular_file_size(const fs::path& p) {
  struct stat st {};
  // A dangling link fails the stat and a folder or fifo fails S_ISREG, so both give nullopt. An
  // empty file gives 0, which is still a value and counts as found.
  if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

// Most of the places the scan looks at do not exist: one stat tells, before
// the safe reader's checks and walk (which still decide what is read).
bool present(const fs::path& p) {
  struct stat st {};
  // Every stat failure counts as absent, including a parent folder that may not be searched, so
  // callers drop such a source silently.
  return ::stat(p.c_str(), &st) == 0;
}

// The names directly in a folder: a step whose first component is not among
// them is passed over without a look (the folder is only listed, not read).
struct TopNames {
  // False means the names are unknown, not that there are none: has() then says yes to everything
  // and each step makes its own check. A default TopNames{} uses this to switch the filter off.
  bool listed = false;
  std::unordered_set<std::string> names;
  bool has(std::string_view first) const { return !listed || names.contains(std::string(first)); }
};

TopNames top_names(const fs::path& folder) {
  TopNames t;
  // A credential folder is not even listed; nothing in it would be read.
  if (secret_file_reason((folder / "_").string())) {
    // Listed with an empty set makes has() say no to every name, so the filtered steps for this
    // folder are skipped. Leaving it false would let them all through.
    t.listed = true;
    return t;
  }
  DIR* dir = ::opendir(folder.c_str());
  // On a missing or unreadable folder listed stays false, so the later steps fall back to their
  // own stat instead of being skipped.
  if (!dir) return t;
  while (dirent* e = ::readdir(dir)) t.names.emplace(e->d_name);
  ::closedir(dir);
  t.listed = true;
  return t;
}

// A missing, a refused and an empty folder all give an empty vector, so callers can loop over the
// result without a check.
std::vector<ListedEntry> list_or_nothing(const AgentEnv& env, const fs::path& folder) {
  if (!present(folder)) return {};
  try {
    return safe_read_dir(env.read, folder);
  } catch (const SafeReadError&) {
    return {};
  }
}

// Turns one JSON server entry into an McpServerEntry. An entry that read_mcp_entry_json rejects
// with ReadError is dropped alone, so its neighbours in the same file are still reported.
void add_mcp(const AgentEnv& env, const boost::json::value& value, std::string name, std::string_view tool,
             std::string_view scope, const fs::path& file, const std::optional<fs::path>& project,
             std::vector<McpServerEntry>& out) {
  RawMcp raw;
  try {
    raw = read_mcp_entry_json(value);
  } catch (const j8::json::ReadError&) {
    return;
  }
  out.push_back(build_mcp_entry(raw, std::move(name), make_config_source(env, tool, scope, file, project)));
}

// One file yields two scopes: the top-level servers are filed as "user", and those under a project
// as "local", with the project's key taken as its path. A server under the key "/w/a" thus becomes
// a local entry for project /w/a.
void read_claude_json(const AgentEnv& env, std::vector<McpServerEntry>& out) {
  fs::path file = env.home / ".claude.json";
  if (!present(file)) return;
  ClaudeMcpView view;
  try {
    view = read_json_file(env.read, file, read_claude_mcp_view);
  } catch (const SafeReadError&) {
    return;
  }
  for (const auto& [name, value] : view.mcp_servers) add_mcp(env, value, name, "claude_code", "user", file, std::nullopt, out);
  for (const auto& [project, p] : view.projects) {
    for (const auto& [name, value] : p.mcp_servers) {
      add_mcp(env, value, name, "claude_code", "local", file, fs::path(project), out);
    }
  }
}

// The servers arrive already in the form build_mcp_entry takes, so they bypass add_mcp and its
// check of single entries.
void read_codex_config(const AgentEnv& env, const fs::path& home, AgentConfig& out) {
  fs::path file = home / "config.toml";
  if (!present(file)) return;
  CodexConfigView view;
  try {
    // The whole document is parsed before the first push, so a j8::Error here leaves out as it
    // was.
    view = read_codex_mcp_document(safe_read_text(env.read, file));
  } catch (const j8::Error&) {
    return;
  }
  for (auto& [name, raw] : view.servers) {
    out.mcp_servers.push_back(build_mcp_entry(raw, name, make_config_source(env, "codex", "user", file)));
  }
  for (const auto& name : view.plugins) {
    out.items.push_back({name, ItemKind::plugin, make_config_source(env, "codex", "user", file)});
  }
}

// Just the keys under /plugins are used, so the layout of their values does not matter. The source
// recorded is the plugins folder, not the JSON file.
void read_installed_plugins(const AgentEnv& env, const fs::path& home, std::vector<ConfigItem>& out) {
  fs::path file = home / "plugins" / "installed_plugins.json";
  if (!present(file)) return;
  boost::json::value doc;
  try {
    doc = read_json_file(env.read, file,
                         [](std::string_view text) { return j8::json::from_json<boost::json::value>(text); });
  } catch (const SafeReadError&) {
    return;
  }
  const auto* plugins = json_pointer(doc, "/plugins");
  // A missing key gives null and a value of another type fails is_object, which get_object below
  // has as its precondition.
  if (!plugins || !plugins->is_object()) return;
  for (const auto& kv : plugins->get_object()) {
    out.push_back({std::string(kv.key()), ItemKind::plugin, make_config_source(env, "claude_code", "user", home / "plugins")});
  }
}

// The file name is relative to the scanned folder and may hold a sub-folder, as
// .github/copilot-instructions.md does. It is a view, so it must point at text that outlives the
// table, as the literals below do.
struct InstructionRow {
  std::string_view file_name;
  std::vector<std::string> read_by;
};

// Built on first use and then only read, also by the scan threads; C++ runs the initialiser of a
// function's static once even when several threads arrive together. The row order is the order in
// which found files are reported.
const std::vector<InstructionRow>& instruction_file_table() {
  static const std::vector<InstructionRow> rows{
      {"CLAUDE.md", {"claude"}},
      {"CLAUDE.local.md", {"claude"}},
      {"AGENTS.md", {"codex", "cursor", "opencode", "amp", "github-copilot-cli", "gemini", "muse", "grok-build"}},
      {"AGENT.md", {"amp"}},
      {"GEMINI.md", {"gemini"}},
      {".cursorrules", {"cursor"}},
      {".windsurfrules", {"windsurf"}},
      {".clinerules", {"cline"}},
      {".github/copilot-instructions.md", {"github-copilot-cli"}},
  };
  return rows;
}

}  // namespace

// Walks one token at a time and returns a pointer into doc, so the result is valid only while doc
// lives unchanged. For "/mcp/servers" the first token runs from 1 to the slash at 4, and the next
// starts at 5.
const boost::json::value* json_pointer(const boost::json::value& doc, std::string_view pointer) {
  const boost::json::value* at = &doc;
  if (pointer.empty()) return at;
  if (pointer.front() != '/') return nullptr;
  std::size_t i = 1;
  for (;;) {
    std::size_t end = pointer.find('/', i);
    // With a trailing slash, as in "/a/", i ends up equal to the length. substr allows that and
    // gives an empty token, which names the empty key of an object.
    std::string_view raw = pointer.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
    std::string token;
    for (std::size_t j = 0; j < raw.size(); ++j) {
      // Both escapes are decoded in a single pass, so "~01" becomes "~1": the ~0 gives "~" and the
      // 1 is copied. Replacing ~0 first and ~1 afterwards would wrongly end at "/". A ~ before
      // anything else is copied as it is.
      if (raw[j] == '~' && j + 1 < raw.size() && (raw[j + 1] == '0' || raw[j + 1] == '1')) {
        token += raw[++j] == '0' ? '~' : '/';
      } else {
        token += raw[j];
      }
    }
    if (at->is_object()) {
      at = at->get_object().if_contains(token);
    } else if (at->is_array()) {
      std::size_t index = 0;
      // An index has one spelling: "0" and "10" pass, while an empty token and "01" are refused.
      if (token.empty() || (token.size() > 1 && token[0] == '0')) return nullptr;
      for (char c : token) {
        if (c < '0' || c > '9') return nullptr;
        index = index * 10 + static_cast<std::size_t>(c - '0');
        // Leaving as soon as index exceeds the size keeps a long run of digits from overflowing
        // the multiplication. With 3 elements "12" grows from 1 to 12 and returns here, while "3"
        // equals the size and becomes null below.
        if (index > at->get_array().size()) return nullptr;
      }
      at = index < at->get_array().size() ? &at->get_array()[index] : nullptr;
    } else {
      // A string, number, bool or null has no children, so a pointer that goes on below one finds
      // nothing.
      return nullptr;
    }
    // A missing key or index ends the walk with null; otherwise it ends when no slash is left
    // after this token.
    if (!at || end == std::string_view::npos) return at;
    i = end + 1;
  }
}

// Common reader for tools that keep their servers in a JSON object keyed by server name, with
// pointer telling where that object is. A settings file without such an object is ordinary input
// and adds nothing.
void read_mcp_file(const AgentEnv& env, const fs::path& file, std::string_view pointer, std::string_view tool,
                   std::string_view scope, const std::optional<fs::path>& project, std::vector<McpServerEntry>& out) {
  if (!present(file)) return;
  boost::json::value doc;
  try {
    doc = j8::json::parse_value(strip_jsonc(safe_read_text(env.read, file)));
  } catch (const j8::Error&) {
    return;
  }
  // servers points into doc, so doc must stay alive and unchanged until the loop is done.
  const auto* servers = json_pointer(doc, pointer);
  if (!servers || !servers->is_object()) return;
  for (const auto& kv : servers->get_object()) add_mcp(env, kv.value(), std::string(kv.key()), tool, scope, file, project, out);
}

// With suffix ".md", git/pr.md gives "git:pr": the folder adds "git:" to the prefix and the suffix
// is cut off. At depth 3 a/b/x.md is found and a/b/c/x.md is not; the limit also bounds the
// recursion whatever the tree looks like.
void collect_named_files(const AgentEnv& env, const fs::path& folder, const std::string& prefix,
                         std::string_view suffix, int depth, std::vector<std::string>& out) {
  if (depth <= 0) return;
  for (const auto& e : list_or_nothing(env, folder)) {
    if (e.is_dir) {
      collect_named_files(env, folder / e.name, prefix + e.name + ":", suffix, depth - 1, out);
    } else if (e.name.ends_with(suffix)) {
      // ends_with has held, so the name is at least as long as the suffix and the subtraction
      // cannot wrap.
      out.push_back(prefix + e.name.substr(0, e.name.size() - suffix.size()));
    }
  }
}

// A skill is a sub-folder with a regular SKILL.md in it, and takes the folder's name. The source
// is the parent folder, the same for every skill found there.
void scan_skill_folder(const AgentEnv& env, const fs::path& folder, std::string_view tool, std::string_view scope,
                       const std::optional<fs::path>& project, std::vector<ConfigItem>& out) {
  for (const auto& e : list_or_nothing(env, folder)) {
    if (!e.is_dir || e.name.starts_with('.')) continue;
    // This tests whether there is a size, not its value, so an empty SKILL.md still counts.
    if (!regular_file_size(folder / e.name / "SKILL.md")) continue;
    out.push_back({e.name, ItemKind::skill, make_config_source(env, tool, scope, folder, project)});
  }
}

// Adds kind and source to the names from collect_named_files. The depth of 3 covers the folder
// itself and two levels below it.
void scan_command_folder(const AgentEnv& env, const fs::path& folder, std::string_view extension, ItemKind kind,
                         std::string_view tool, std::string_view scope, const std::optional<fs::path>& project,
                         std::vector<ConfigItem>& out) {
  std::vector<std::string> names;
  collect_named_files(env, folder, "", extension, 3, names);
  for (auto& n : names) out.push_back({std::move(n), kind, make_config_source(env, tool, scope, folder, project)});
}

void read_claude_settings(const AgentEnv& env, const fs::path& file, std::string_view scope,
                          const std::optional<fs::path>& project, AgentConfig& out) {
  if (!present(file)) return;
  ClaudeSettingsNames s;
  try {
    s = read_claude_settings_names(strip_jsonc(safe_read_text(env.read, file)));
  } catch (const j8::Error&) {
    return;
  }
  // Built once and copied into each item, as the hooks and plugins of one file share their source.
  auto source = make_config_source(env, "claude_code", scope, file, project);
  for (const auto& n : s.hooks.names) out.items.push_back({n, ItemKind::hook, source});
  for (const auto& n : s.enabled_plugins.names) out.items.push_back({n, ItemKind::plugin, source});
  // A file that sets no variables gets no row. The names are moved out, so s.env.names must not be
  // used after this.
  if (!s.env.names.empty()) out.settings_env_names.emplace_back(tilde_path(file, env.home), std::move(s.env.names));
}

namespace {

// Reports the table's files one by one, but Cursor's rule files as a single row with their count,
// such as ".cursor/rules (3 files)", and size 0.
void instruction_files(const AgentEnv& env, const fs::path& folder, std::string_view scope, const TopNames& names,
                       std::vector<InstructionFile>& out) {
  for (const auto& row : instruction_file_table()) {
    // The listing holds first components only, so .github/copilot-instructions.md is looked up as
    // ".github". For a name without a slash find gives npos and substr keeps it whole.
    if (!names.has(row.file_name.substr(0, row.file_name.find('/')))) continue;
    fs::path p = folder / row.file_name;
    if (auto size = regular_file_size(p)) {
      out.push_back({tilde_path(p, env.home), std::string(row.file_name), row.read_by, std::string(scope), *size});
    }
  }
  if (!names.has(".cursor")) return;
  fs::path rules = folder / ".cursor" / "rules";
  std::vector<ListedEntry> entries = list_or_nothing(env, rules);
  std::size_t count = 0;
  for (const auto& e : entries) {
    if (!e.is_dir && (e.name.ends_with(".mdc") || e.name.ends_with(".md"))) ++count;
  }
  if (count == 0) return;
  out.push_back({tilde_path(rules, env.home), ".cursor/rules (" + std::to_string(count) + " files)", {"cursor"},
                 std::string(scope), 0});
}

}  // namespace

// The empty TopNames turns the filter off, so each candidate path is checked by its own stat.
void scan_instruction_files(const AgentEnv& env, const fs::path& folder, std::string_view scope,
                            std::vector<InstructionFile>& out) {
  instruction_files(env, folder, scope, TopNames{}, out);
}

namespace {

constexpr std::size_t kScanWorkers = 4;
constexpr std::size_t kProjectsPerWorker = 32;

// Each worker passes its own part as out, so appending needs no lock, but env is shared between
// threads and must only be read here.
void scan_project(const AgentEnv& env, const fs::path& p, AgentConfig& out) {
  auto& mcp = out.mcp_servers;
  const std::optional<fs::path> project = p;
  const TopNames names = top_names(p);
  // first must be the first component of file below p, since the listing holds nothing deeper. A
  // wrong one would skip the file without a sign.
  auto mcp_file = [&](std::string_view first, const fs::path& file, std::string_view pointer, std::string_view tool) {
    if (names.has(first)) read_mcp_file(env, file, pointer, tool, "project", project, mcp);
  };
  mcp_file(".mcp.json", p / ".mcp.json", "/mcpServers", "claude_code");
  mcp_file(".cursor", p / ".cursor" / "mcp.json", "/mcpServers", "cursor");
  mcp_file(".vscode", p / ".vscode" / "mcp.json", "/servers", "vscode");
  mcp_file(".gemini", p / ".gemini" / "settings.json", "/mcpServers", "gemini");
  mcp_file("opencode.json", p / "opencode.json", "/mcp", "opencode");
  mcp_file("opencode.jsonc", p / "opencode.jsonc", "/mcp", "opencode");
  if (names.has(".claude")) {
    read_claude_settings(env, p / ".claude" / "settings.json", "project", project, out);
    scan_skill_folder(env, p / ".claude" / "skills", "claude_code", "project", project, out.items);
  }
  if (names.has(".agents")) scan_skill_folder(env, p / ".agents" / "skills", "shared", "project", project, out.items);
  // Folding this into the .claude block above would move the shared .agents skills behind Claude's
  // commands and sub-agents in out.items.
  if (names.has(".claude")) {
    scan_command_folder(env, p / ".claude" / "commands", ".md", ItemKind::command, "claude_code", "project", project,
                        out.items);
    scan_command_folder(env, p / ".claude" / "agents", ".md", ItemKind::subagent, "claude_code", "project", project,
                        out.items);
  }
  instruction_files(env, p, "project", names, out.instructions);
}

}  // namespace

// The order of the calls below is the order of items and instructions in the result, so moving a
// call changes the output.
AgentConfig scan_agent_config(const AgentEnv& env, const std::vector<fs::path>& codex_homes,
                              const std::vector<fs::path>& claude_homes, const std::vector<fs::path>& projects) {
  AgentConfig out;
  auto& mcp = out.mcp_servers;
  const fs::path& home = env.home;
  const fs::path dot_config = home / ".config";
  const fs::path vscode_user = user_config_path(env, "Code") / "User";
  const std::optional<fs::path> none;

  read_claude_json(env, mcp);
  read_mcp_file(env, user_config_path(env, "Claude") / "claude_desktop_config.json", "/mcpServers", "claude_desktop",
                "user", none, mcp);
  read_mcp_file(env, home / ".cursor" / "mcp.json", "/mcpServers", "cursor", "user", none, mcp);
  read_mcp_file(env, home / ".gemini" / "settings.json", "/mcpServers", "gemini", "user", none, mcp);
  read_mcp_file(env, home / ".copilot" / "mcp-config.json", "/mcpServers", "github-copilot-cli", "user", none, mcp);
  read_mcp_file(env, home / ".codeium" / "windsurf" / "mcp_config.json", "/mcpServers", "windsurf", "user", none, mcp);
  // The two VS Code files nest their servers differently, hence the two pointers.
  read_mcp_file(env, vscode_user / "settings.json", "/mcp/servers", "vscode", "user", none, mcp);
  read_mcp_file(env, vscode_user / "mcp.json", "/servers", "vscode", "user", none, mcp);
  read_mcp_file(env, dot_config / "zed" / "settings.json", "/context_servers", "zed", "user", none, mcp);
  // json_pointer splits at slashes alone, so "amp.mcpServers" is one key with a dot in it, not a
  // step from amp to mcpServers.
  read_mcp_file(env, dot_config / "amp" / "settings.json", "/amp.mcpServers", "amp", "user", none, mcp);
  read_mcp_file(env, dot_config / "opencode" / "opencode.json", "/mcp", "opencode", "user", none, mcp);
  read_mcp_file(env, dot_config / "opencode" / "opencode.jsonc", "/mcp", "opencode", "user", none, mcp);

  for (const auto& h : codex_homes) {
    read_codex_config(env, h, out);
    scan_skill_folder(env, h / "skills", "codex", "user", none, out.items);
    scan_command_folder(env, h / "prompts", ".md", ItemKind::command, "codex", "user", none, out.items);
    scan_instruction_files(env, h, "user", out.instructions);
  }
  for (const auto& h : claude_homes) {
    read_claude_settings(env, h / "settings.json", "user", none, out);
    read_installed_plugins(env, h, out.items);
    scan_skill_folder(env, h / "skills", "claude_code", "user", none, out.items);
    scan_command_folder(env, h / "commands", ".md", ItemKind::command, "claude_code", "user", none, out.items);
    scan_command_folder(env, h / "agents", ".md", ItemKind::subagent, "claude_code", "user", none, out.items);
    scan_instruction_files(env, h, "user", out.instructions);
  }

  scan_skill_folder(env, home / ".agents" / "skills", "shared", "user", none, out.items);
  scan_skill_folder(env, home / ".cursor" / "skills-cursor", "cursor", "user", none, out.items);
  scan_skill_folder(env, home / ".copilot" / "skills", "github-copilot-cli", "user", none, out.items);
  scan_command_folder(env, home / ".gemini" / "commands", ".toml", ItemKind::command, "gemini", "user", none, out.items);
  for (const auto& e : list_or_nothing(env, home / ".gemini" / "extensions")) {
    if (!e.is_dir) continue;
    out.items.push_back({e.name, ItemKind::extension, make_config_source(env, "gemini", "user", home / ".gemini" / "extensions")});
  }
  scan_instruction_files(env, home / ".gemini", "user", out.instructions);

  // Projects are independent folders, and most of their cost is waiting on
  // the file system: a few threads take contiguous runs of them, and the
  // runs are joined in project order, so the result is the serial one.
  const std::size_t n = std::min(projects.size(), kMaxScannedProjects);
  // Whole groups of 32 count: 63 projects give one worker, 64 give two, and 128 or more give four.
  // The lower bound of 1 also keeps the division by workers below from being by zero when there
  // are no projects.
  const std::size_t workers = std::clamp<std::size_t>(n / kProjectsPerWorker, 1, kScanWorkers);
  // Sized before a thread starts and not resized while they run, so each worker's reference to its
  // part stays valid.
  std::vector<AgentConfig> parts(workers);
  auto run = [&](std::size_t w) {
    // Neighbouring runs share a bound, so no project is missed or taken twice: 100 projects on 3
    // workers split into 0 to 33, 33 to 66 and 66 to 100.
    const std::size_t begin = n * w / workers, end = n * (w + 1) / workers;
    for (std::size_t i = begin; i < end; ++i) scan_project(env, projects[i], parts[w]);
  };
  {
    // The calling thread takes run 0, so threads start at 1. jthread joins in its destructor, so
    // the end of this block is where the parts are complete; they must not be read earlier.
    std::vector<std::jthread> threads;
    for (std::size_t w = 1; w < workers; ++w) threads.emplace_back(run, w);
    run(0);
  }
  for (auto& part : parts) {
    auto append = [](auto& to, auto& from) { to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end())); };
    // A list added to AgentConfig needs its own line here, or what the projects put in it is lost.
    append(out.mcp_servers, part.mcp_servers);
    append(out.items, part.items);
    append(out.instructions, part.instructions);
    append(out.settings_env_names, part.settings_env_names);
  }

  // This has to follow the joining loop, so that the projects' entries are merged together with
  // the user-level ones.
  out.mcp_servers = merge_mcp_entries(std::move(out.mcp_servers));
  return out;
}

}  // namespace j8::agentkit

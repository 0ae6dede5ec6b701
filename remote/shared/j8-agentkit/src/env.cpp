/*
 * Captures the process environment into an AgentEnv and answers path questions from that copy.
 * build_agent_env turns the raw block into a map and hands it to build_agent_env_from, which keeps
 * the listed variables, settles the home folder and then assembles the program search list. The
 * config, data and program folder functions read only the finished struct, so they need its home,
 * vars and platform filled first. add_login_home is separate: it checks one candidate on disk and
 * appends to the caller's list.
 */
#include "remote/shared/j8-agentkit/src/env.hpp"

#include <unistd.h>

#include <algorithm>
#include <span>

#include "base/text/utf8.hpp"
#include "remote/shared/j8-agentkit/src/login_homes.hpp"

extern char** environ;

namespace j8::agentkit {

namespace {

// Empty pieces are dropped, so ":/a::/b" gives "/a" and "/b". By Unix convention an empty PATH
// entry means the current folder; here it adds nothing to the search.
std::vector<std::string> split_nonempty(std::string_view text, char sep) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

// A variable of spaces counts as unset, but a value that passes is returned untrimmed.
std::optional<std::string> AgentEnv::var(std::string_view name) const {
  auto it = vars.find(std::string(name));
  if (it == vars.end() || trim(it->second).empty()) return std::nullopt;
  return it->second;
}

AgentEnv build_agent_env_from(const std::map<std::string, std::string>& environment, std::string creator,
                              std::optional<std::string> extra_folders) {
  AgentEnv env;
  env.creator = std::move(creator);
  for (std::string_view name : kSnapshotVariables) {
    auto it = environment.find(std::string(name));
    // A value that is not valid UTF-8 is left out, so readers see that variable as unset.
    if (it != environment.end() && j8::text::is_valid_utf8(it->second)) env.vars.emplace(it->first, it->second);
  }
  // HOME is taken from the full map, not from env.vars, so the UTF-8 test above does not apply to
  // it. Unset or empty, it becomes ".", the current folder.
  auto home = environment.find("HOME");
  env.home = home != environment.end() && !home->second.empty() ? std::filesystem::path(home->second)
                                                                 : std::filesystem::path(".");
  std::vector<std::filesystem::path> folders;
  if (extra_folders) {
    for (auto& f : split_nonempty(*extra_folders, ':')) folders.emplace_back(f);
  }
  if (auto it = env.vars.find("PATH"); it != env.vars.end()) {
    for (auto& f : split_nonempty(it->second, ':')) folders.emplace_back(f);
  }
  // Must come after home and vars are filled, because extra_program_dirs reads both. Its folders
  // go last, so the caller's extra folders and PATH win.
  for (auto& f : extra_program_dirs(env)) folders.push_back(std::move(f));
  std::vector<std::string> keys;
  // The first folder with a given path key stays and later repeats are skipped, which keeps the
  // search order intact. The stored folder keeps its own spelling; only the key is normalized.
  for (auto& f : folders) {
    std::string key = env.path_key(f);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    env.search_folders.push_back(std::move(f));
  }
  return env;
}

AgentEnv build_agent_env(std::string creator, std::optional<std::string> extra_folders) {
  std::map<std::string, std::string> environment;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv = *e;
    // Splits at the first "=", so "A=b=c" gives A the value "b=c". When a name occurs twice,
    // emplace keeps the first.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    environment.emplace(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
  }
  return build_agent_env_from(environment, std::move(creator), std::move(extra_folders));
}

// XDG_CONFIG_HOME counts only on Linux; macOS has a fixed folder under home, and Windows asks
// APPDATA first.
std::filesystem::path user_config_folder(const AgentEnv& env) {
  switch (env.platform) {
    case PlatformKind::windows:
      if (auto v = env.var("APPDATA")) return *v;
      return env.home / "AppData" / "Roaming";
    case PlatformKind::macos:
      return env.home / "Library" / "Application Support";
    case PlatformKind::linux_:
      break;
  }
  if (auto v = env.var("XDG_CONFIG_HOME")) return *v;
  return env.home / ".config";
}

std::filesystem::path user_config_path(const AgentEnv& env, std::string_view name) {
  // Pass a relative name: joining an absolute one with "/" would discard the config folder.
  return user_config_folder(env) / std::filesystem::path(name);
}

// Unlike the config folder, macOS shares the Linux rule here, XDG_DATA_HOME and then
// ~/.local/share.
std::filesystem::path user_data_folder(const AgentEnv& env) {
  if (env.platform == PlatformKind::windows) {
    if (auto v = env.var("LOCALAPPDATA")) return *v;
    return env.home / "AppData" / "Local";
  }
  if (auto v = env.var("XDG_DATA_HOME")) return *v;
  return env.home / ".local" / "share";
}

std::vector<std::filesystem::path> extra_program_dirs(const AgentEnv& env) {
  static constexpr std::string_view kHomeFolders[] = {
      ".local/bin",  ".npm-global/bin", ".cargo/bin", ".bun/bin",  ".volta/bin", ".claude/local",
      ".codex/bin",  ".opencode/bin",   "go/bin",     ".deno/bin", ".cursor/bin", ".amp/bin",
      ".grok/bin",   ".pi/bin",         ".yarn/bin",  ".local/share/pnpm", "Library/pnpm",
      ".local/share/mise/shims"};
  std::vector<std::filesystem::path> out;
  for (std::string_view f : kHomeFolders) out.push_back(env.home / std::filesystem::path(f));
  if (env.platform == PlatformKind::windows) {
    auto local = user_data_folder(env);
    out.push_back(user_config_folder(env) / "npm");
    out.push_back(local / "cursor-agent");
    out.push_back(local / "Programs" / "muse");
    out.push_back(local / "Programs" / "claude");
    out.push_back(local / "pnpm");
    out.push_back(local / "Microsoft" / "WinGet" / "Links");
    out.push_back(env.home / "scoop" / "shims");
    out.push_back(env.home / ".grok" / "bin");
    // There is no fallback for this variable; without it these two folders are left out.
    if (auto pf = env.var("ProgramFiles")) {
      out.push_back(std::filesystem::path(*pf) / "nodejs");
      out.push_back(std::filesystem::path(*pf) / "GitHub CLI");
    }
  } else if (env.unix_folders) {
    for (const char* f : {"/opt/homebrew/bin", "/usr/local/bin", "/home/linuxbrew/.linuxbrew/bin", "/usr/bin", "/bin",
                          "/snap/bin"}) {
      out.emplace_back(f);
    }
  }
  return out;
}

void add_login_home(PlatformKind platform, std::string_view provider, const std::filesystem::path& candidate,
                    HomeSource source, std::vector<LoginHome>& homes) {
  std::error_code ec;
  if (!std::filesystem::is_directory(candidate, ec)) return;
  std::string display = candidate.string();
  // The resolved path is what duplicates are judged by. A ~/.claude-work that links to an already
  // listed ~/.claude is therefore dropped, and the earlier entry keeps its source. If resolving
  // fails, the candidate's own spelling is used.
  if (auto canonical = std::filesystem::canonical(candidate, ec); !ec) {
    display = strip_verbatim_prefix(canonical.string());
  }
  bool fold = folds_case(platform);
  std::string key = normalize_path_key(display, fold);
  for (const auto& h : homes) {
    if (h.provider == provider && normalize_path_key(h.display_path, fold) == key) return;
  }
  LoginHome h;
  h.provider = std::string(provider);
  // Keeps the path as given, links unresolved, and the label below is made from that name too.
  h.path = candidate;
  h.display_path = std::move(display);
  h.label = home_label(provider, candidate);
  h.variable = provider == "claude" ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME";
  h.source = std::move(source);
  static constexpr std::string_view kClaude[] = {"projects", "settings.json", "history.jsonl", "plugins"};
  static constexpr std::string_view kCodex[] = {"sessions", "config.toml", "session_index.jsonl", "archived_sessions"};
  std::span<const std::string_view> markers = provider == "claude" ? std::span<const std::string_view>(kClaude) : kCodex;
  for (std::string_view marker : markers) {
    // One marker is enough. symlink_status does not follow links, so a marker that is a dangling
    // link still counts as data.
    auto type = std::filesystem::symlink_status(candidate / marker, ec).type();
    if (type != std::filesystem::file_type::not_found && type != std::filesystem::file_type::none) {
      h.has_data = true;
      break;
    }
  }
  homes.push_back(std::move(h));
}

}  // namespace j8::agentkit

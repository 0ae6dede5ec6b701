/*
 * Collects login homes by trying candidates from the most direct source to the least: default
 * folder, environment variable, siblings in the home folder, then shell start-up files. Every
 * candidate goes through add_login_home, which drops non-folders and repeats, so the order of the
 * passes decides which source a folder is reported under. parse_shell_exports only scans text and
 * runs no shell, and home_label turns a folder name into a short label.
 */
#include "remote/shared/j8-agentkit/src/login_homes.hpp"

#include <algorithm>
#include <span>

#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

namespace j8::agentkit {

namespace {

constexpr std::string_view kProviders[] = {"claude", "codex"};

std::string_view variable_of(std::string_view provider) {
  return provider == "claude" ? "CLAUDE_CONFIG_DIR" : "CODEX_HOME";
}

// Wants a separator and at least one more character after the base: ".claude-w" passes, while
// ".claude-" and ".claudette" do not. Names ending in ".json" or holding "backup" after the base
// are refused before the disk is asked.
bool is_sibling(std::string_view name, std::string_view provider, const std::filesystem::path& home) {
  std::string base = "." + std::string(provider);
  if (!name.starts_with(base) || name.size() < base.size() + 2) return false;
  char sep = name[base.size()];
  if (sep != '-' && sep != '_' && sep != '.') return false;
  if (name.ends_with(".json")) return false;
  if (name.substr(base.size()).find("backup") != std::string_view::npos) return false;
  std::error_code ec;
  // Follows links, so a link to a folder qualifies as a sibling.
  return std::filesystem::is_directory(home / std::filesystem::path(name), ec);
}

std::string_view ltrim(std::string_view s) {
  while (!s.empty() && text::is_c_space(s.front())) s.remove_prefix(1);
  return s;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_shell_exports(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    for (std::string_view name : {"CLAUDE_CONFIG_DIR", "CODEX_HOME"}) {
      std::size_t from = 0;
      while (true) {
        std::size_t at = line.find(name, from);
        if (at == std::string_view::npos) break;
        // Moves past this match before any test can continue the loop; otherwise a rejected match
        // would be found again without end. It also lets one line yield several assignments.
        from = at + name.size();
        // The name must not be the tail of a longer one, so MY_CODEX_HOME is passed over. The
        // longer CODEX_HOME_OLD fails further down, where "=" or a space has to follow.
        if (at > 0) {
          char before = line[at - 1];
          if ((before >= 'a' && before <= 'z') || (before >= 'A' && before <= 'Z') || (before >= '0' && before <= '9') ||
              before == '_') {
            continue;
          }
        }
        // Accepts three shapes: NAME=value, the fish form "set -gx NAME value", and a spaced "="
        // as in PowerShell's $env:NAME = "value". The space form needs a "set" on the line, so
        // that a mere mention of the name is not taken as an assignment.
        std::string_view rest = line.substr(at + name.size());
        std::string_view value_part;
        if (rest.starts_with('=')) {
          value_part = ltrim(rest.substr(1));
        } else if (rest.starts_with(' ') && (line.starts_with("set ") || line.find("set -") != std::string_view::npos)) {
          value_part = ltrim(rest);
        } else {
          std::string_view r = ltrim(rest);
          if (!r.starts_with('=')) continue;
          value_part = ltrim(r.substr(1));
        }
        if (value_part.empty()) continue;
        std::string_view value;
        // A quoted value runs to the matching quote and may hold spaces: in "/a b" the closing
        // quote is at index 5, so 4 characters are taken. With no closing quote the rest of the
        // line is the value.
        if (value_part.front() == '\'' || value_part.front() == '"') {
          std::size_t close = value_part.find(value_part.front(), 1);
          value = value_part.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
        } else {
          // An unquoted value ends at white space or a shell delimiter: CODEX_HOME=~/.codex-work;
          // export CODEX_HOME gives ~/.codex-work.
          std::size_t stop = 0;
          while (stop < value_part.size() && !text::is_c_space(value_part[stop]) &&
                 std::string_view("\"&';|)").find(value_part[stop]) == std::string_view::npos) {
            ++stop;
          }
          value = value_part.substr(0, stop);
        }
        if (value.empty()) continue;
        // A value that opens with another variable, such as $XDG_DATA_HOME/codex, is skipped,
        // since nothing here knows what that variable holds.
        if (value.front() == '$' && !value.starts_with("$HOME") && !value.starts_with("${HOME}")) continue;
        std::pair<std::string, std::string> pair{std::string(name), std::string(value)};
        if (std::find(pairs.begin(), pairs.end(), pair) == pairs.end()) pairs.push_back(std::move(pair));
      }
    }
  }
  return pairs;
}

// With provider "claude", ".claude-work" loses the base and then the dash, leaving "work". A name
// without the base, such as ".team", only loses its dots.
std::string home_label(std::string_view provider, const std::filesystem::path& home) {
  std::string name = j8::text::to_valid_utf8(home.filename().string());
  std::string base = "." + std::string(provider);
  if (name == base) return "default";
  std::string_view rest = name;
  if (rest.starts_with(base)) {
    rest.remove_prefix(base.size());
    while (!rest.empty() && (rest.front() == '-' || rest.front() == '.' || rest.front() == '_')) rest.remove_prefix(1);
    return std::string(rest);
  }
  while (!rest.empty() && rest.front() == '.') rest.remove_prefix(1);
  return std::string(rest);
}

std::vector<LoginHome> discover_agent_homes(const AgentEnv& env) {
  std::vector<LoginHome> homes;
  using Kind = HomeSource::Kind;
  for (std::string_view provider : kProviders) {
    // The default folder goes first, so a variable that points at the same place adds no second
    // entry and the source stays default_folder.
    add_login_home(env.platform, provider, env.home / ("." + std::string(provider)), {Kind::default_folder, {}}, homes);
    if (auto value = env.var(variable_of(provider))) {
      add_login_home(env.platform, provider, expand_home(*value, env.home), {Kind::env_variable, {}}, homes);
    }
  }
  try {
    auto entries = safe_read_dir(env.read, env.home);
    // Real folders are taken before other entries, so a link that resolves to a sibling folder is
    // the one dropped as the repeat. Entries not marked as folders are still tried, because
    // is_sibling asks the disk itself.
    for (bool folders : {true, false}) {
      for (const auto& e : entries) {
        if (e.is_dir != folders) continue;
        for (std::string_view provider : kProviders) {
          if (is_sibling(e.name, provider, env.home)) {
            add_login_home(env.platform, provider, env.home / e.name, {Kind::sibling_folder, {}}, homes);
          }
        }
      }
    }
  } catch (const SafeReadError&) {
    // An unreadable home folder has no siblings to offer.
  }
  static constexpr std::string_view kUnixFiles[] = {".zshrc",        ".zshenv",  ".zprofile", ".bashrc",
                                                    ".bash_profile", ".profile", ".config/fish/config.fish"};
  static constexpr std::string_view kWindowsFiles[] = {"Documents/PowerShell/Microsoft.PowerShell_profile.ps1",
                                                       "Documents/WindowsPowerShell/Microsoft.PowerShell_profile.ps1"};
  std::span<const std::string_view> files =
      env.platform == PlatformKind::windows ? std::span<const std::string_view>(kWindowsFiles) : kUnixFiles;
  for (std::string_view file : files) {
    std::string text;
    try {
      text = safe_read_text(env.read, env.home / std::filesystem::path(file));
    } catch (const SafeReadError&) {
      // A start-up file that is absent or refused is passed over, and the remaining ones are still
      // read.
      continue;
    }
    for (const auto& [name, value] : parse_shell_exports(text)) {
      // The source records the file as listed, relative to home, not its full path.
      add_login_home(env.platform, name == "CLAUDE_CONFIG_DIR" ? "claude" : "codex", expand_home(value, env.home),
                     {Kind::shell_rc, std::string(file)}, homes);
    }
  }
  return homes;
}

}  // namespace j8::agentkit

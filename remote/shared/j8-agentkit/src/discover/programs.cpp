#include "remote/shared/j8-agentkit/src/discover/programs.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/process/environment_limit.hpp"
#include "base/text/ascii.hpp"
#include "remote/shared/j8-agentkit/src/runner.hpp"
#include "remote/shared/j8-agentkit/src/safe_read.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace {

std::string slashed(std::string_view p) {
  std::string s(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

// Followed metadata: npm's .bin entries, Homebrew's and the native
// installers' programs are links, and the copy behind them is what runs.
bool is_executable_file(const std::filesystem::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::filesystem::path canonical_or(const AgentEnv& env, const std::filesystem::path& p) {
  std::error_code ec;
  auto c = std::filesystem::canonical(p, ec);
  if (ec) return p;
  return env.platform == PlatformKind::windows ? std::filesystem::path(strip_verbatim_prefix(c.string())) : c;
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

std::string_view installer_name(Installer i) {
  static constexpr std::string_view names[] = {"native", "npm",   "homebrew", "pnpm",  "bun",    "volta",  "yarn",
                                               "mise",   "scoop", "winget",   "cargo", "system", "unknown"};
  return names[static_cast<int>(i)];
}

std::optional<std::string> cmd_shim_target(std::string_view text) {
  for (std::string_view marker : {"%dp0%\\", "%~dp0\\", "%dp0%/", "%~dp0"}) {
    std::size_t from = 0;
    while (true) {
      std::size_t at = text.find(marker, from);
      if (at == std::string_view::npos) break;
      std::size_t p = at + marker.size();
      from = p;
      while (p < text.size() && (text[p] == '\\' || text[p] == '/')) ++p;
      std::size_t end = p;
      while (end < text.size() && std::strchr("\n\r \"", text[end]) == nullptr) ++end;
      std::string_view candidate = text.substr(p, end - p);
      if (candidate.empty()) continue;
      std::string lower = text::ascii_lowercase(candidate);
      if (lower.ends_with("node.exe") || lower == "node") continue;
      return std::string(candidate);
    }
  }
  return std::nullopt;
}

std::filesystem::path resolve_cmd_shim(const AgentEnv& env, const std::filesystem::path& found) {
  std::filesystem::path real = canonical_or(env, found);
  std::string name = real.filename().string();
  auto dot = name.rfind('.');
  if (name == ".." || dot == std::string::npos || text::ascii_lowercase(name.substr(dot + 1)) != "cmd") return real;
  std::string text;
  try {
    text = safe_read_text(env.read, real);
  } catch (const SafeReadError&) {
    return real;
  }
  auto target = cmd_shim_target(text);
  if (!target) return real;
  std::filesystem::path joined = real.parent_path() / std::filesystem::path(slashed(*target));
  std::error_code ec;
  auto c = std::filesystem::canonical(joined, ec);
  return ec ? joined : c;
}

std::optional<std::string> npm_package_from_path(std::string_view path) {
  std::string s = slashed(path);
  auto at = s.rfind("/node_modules/");
  if (at == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(s).substr(at + std::strlen("/node_modules/"));
  auto slash = rest.find('/');
  std::string_view first = rest.substr(0, slash);
  if (first.empty()) return std::nullopt;
  if (first.front() != '@') return std::string(first);
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view after = rest.substr(slash + 1);
  std::string_view second = after.substr(0, after.find('/'));
  if (second.empty()) return std::nullopt;
  return std::string(first) + "/" + std::string(second);
}

std::pair<Installer, std::optional<std::string>> classify_installer(const AgentEnv& env, std::string_view found,
                                                                    std::string_view real) {
  std::string r = slashed(real), f = slashed(found);
  std::string rl = text::ascii_lowercase(r), fl = text::ascii_lowercase(f);
  auto package = npm_package_from_path(r);
  auto with = [&](Installer i) { return std::make_pair(i, package); };
  auto plain = [](Installer i) { return std::make_pair(i, std::optional<std::string>()); };
  for (std::string_view m : {"/.local/share/claude/versions/", "/cursor-agent/versions/", "/appdata/local/cursor-agent/",
                             "/appdata/local/programs/claude/", "/.local/share/muse/", "/programs/muse/"}) {
    if (text_contains(rl, m)) return plain(Installer::native);
  }
  if (fl.ends_with("/.local/bin/muse") && !text_contains(rl, "node_modules")) return plain(Installer::native);
  if (text_contains(rl, "/.volta/")) return with(Installer::volta);
  if (text_contains(rl, "/.bun/install/") || text_contains(rl, "/.bun/bin/")) return with(Installer::bun);
  if (text_contains(rl, "/pnpm/")) return with(Installer::pnpm);
  if (text_contains(rl, "/.yarn/") || text_contains(rl, "/yarn/global/")) return with(Installer::yarn);
  if (text_contains(rl, "/mise/installs/")) return with(Installer::mise);
  if (text_contains(rl, "/node_modules/")) return with(Installer::npm);
  if (text_contains(rl, "/cellar/") || text_contains(rl, "/caskroom/") || text_contains(rl, "/linuxbrew/")) {
    return plain(Installer::homebrew);
  }
  if (text_contains(rl, "/scoop/apps/")) return plain(Installer::scoop);
  if (text_contains(rl, "/winget/packages/") || text_contains(fl, "/winget/links/")) return plain(Installer::winget);
  if (text_contains(rl, "/.cargo/bin/")) return plain(Installer::cargo);
  bool in_home = path_within_folder(r, env.home, folds_case(env.platform)) &&
                 !(env.home.empty() || env.home == ".");
  if (!in_home && (rl.starts_with("/usr/") || rl.starts_with("/bin/") || rl.starts_with("/snap/") ||
                   text_contains(rl, "/program files/"))) {
    return plain(Installer::system);
  }
  if (in_home && (text_contains(rl, "/versions/") || text_contains(rl, "/.amp/") || text_contains(rl, "/.grok/") ||
                  text_contains(rl, "/.opencode/"))) {
    return plain(Installer::native);
  }
  return plain(Installer::unknown);
}

std::vector<FoundAgent> find_agent_programs(const AgentEnv& env) {
  // The environment's search folders already hold PATH then the install
  // folders, each once by path key.
  const auto& folders = env.search_folders;
  std::vector<FoundAgent> result;
  for (const auto& row : agent_catalogue()) {
    FoundAgent found{&row, {}};
    std::vector<std::string> seen;
    for (const auto& folder : folders) {
      for (std::string_view program : row.programs) {
        std::vector<std::string> names;
        if (env.platform == PlatformKind::windows) {
          for (const char* ext : {".exe", ".cmd", ".bat"}) names.push_back(std::string(program) + ext);
        } else {
          names.emplace_back(program);
        }
        for (const auto& name : names) {
          std::filesystem::path path = folder / name;
          if (!is_executable_file(path)) continue;
          std::filesystem::path real = resolve_cmd_shim(env, path);
          if (!row.path_markers.empty()) {
            std::string rl = text::ascii_lowercase(slashed(real.string())), fl = text::ascii_lowercase(slashed(path.string()));
            bool marked = std::any_of(row.path_markers.begin(), row.path_markers.end(),
                                      [&](std::string_view m) { return text_contains(rl, m) || text_contains(fl, m); });
            if (!marked) continue;
          }
          std::string key = env.path_key(real);
          if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
          seen.push_back(key);
          if (row.programs.size() > 1) {
            bool again = std::any_of(found.installs.begin(), found.installs.end(), [&](const AgentInstall& i) {
              return same_components(expand_home(i.path, env.home), path);
            });
            if (again) continue;
          }
          auto [installer, package] = classify_installer(env, path.string(), real.string());
          AgentInstall install;
          install.path = tilde_path(path, env.home);
          install.real_path = tilde_path(real, env.home);
          install.installer = installer;
          install.package = std::move(package);
          install.primary = found.installs.empty();
          found.installs.push_back(std::move(install));
        }
      }
    }
    if (!found.installs.empty()) result.push_back(std::move(found));
  }
  return result;
}

std::vector<std::filesystem::path> agent_watch_dirs(const AgentEnv& env) {
  std::vector<std::filesystem::path> candidates = env.search_folders;
  auto local = user_data_folder(env);
  candidates.push_back(local / "claude" / "versions");
  candidates.push_back(local / "cursor-agent" / "versions");
  candidates.push_back(env.home / ".npm-global" / "lib" / "node_modules");
  std::vector<std::filesystem::path> out;
  std::vector<std::string> keys;
  for (auto& c : candidates) {
    struct stat st {};
    if (::stat(c.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    std::string key = env.path_key(c);
    if (std::find(keys.begin(), keys.end(), key) != keys.end()) continue;
    keys.push_back(std::move(key));
    out.push_back(std::move(c));
  }
  return out;
}

std::optional<std::string> search_path_value(const AgentEnv& env) {
  if (auto path = env.var("PATH")) return path;
  if (env.search_folders.empty()) return std::nullopt;
  std::string joined;
  char sep = env.platform == PlatformKind::windows ? ';' : ':';
  for (const auto& f : env.search_folders) {
    if (!joined.empty()) joined += sep;
    joined += f.string();
  }
  return joined;
}

std::pair<std::optional<std::string>, std::optional<std::string>> probe_version(
    const std::filesystem::path& program, const AgentDescriptor& row, const std::optional<std::string>& path) {
  RunSpec spec;
  spec.program = program;
  for (auto a : row.version_args) spec.args.emplace_back(a);
  spec.path = path;
  // OpenCode's own --version spends about 5 s of one CPU: tests on a
  // loaded machine give it longer with J8_TEST_VERSION_PROBE_S.
  spec.timeout = j8::process::seconds_in_environment("J8_TEST_VERSION_PROBE_S").value_or(std::chrono::seconds(8));
  RunOutput out;
  try {
    out = run_with_timeout(spec);
  } catch (const j8::process::SpawnError& e) {
    return {std::nullopt, "could not run: " + std::string(io_error_kind(e.error()))};
  }
  if (out.timed_out) return {std::nullopt, "--version timed out"};
  const std::string& text = trim(out.out).empty() ? out.err : out.out;
  if (auto v = parse_version(text)) return {v->text, std::nullopt};
  return {std::nullopt, "no version in --version output"};
}

void mark_installs(std::vector<AgentInstall>& installs) {
  std::optional<std::string> reference;
  for (const auto& i : installs) {
    if (i.primary) {
      reference = i.version;
      break;
    }
  }
  for (auto& i : installs) {
    i.shadowed = !i.primary;
    i.stale = !i.primary && (!reference || !i.version || *i.version != *reference);
  }
}

void probe_installs(const AgentEnv& env, const AgentDescriptor& row, std::vector<AgentInstall>& installs) {
  auto path = search_path_value(env);
  std::vector<std::thread> probes;
  probes.reserve(installs.size());
  for (auto& install : installs) {
    probes.emplace_back([&env, &row, &path, &install] {
      auto [version, error] = probe_version(expand_home(install.path, env.home), row, path);
      install.version = std::move(version);
      install.version_error = std::move(error);
    });
  }
  for (auto& t : probes) t.join();
  mark_installs(installs);
}

std::optional<std::string> update_command_for(const AgentDescriptor& row, const AgentInstall& install) {
  std::optional<std::string> pkg = install.package;
  if (!pkg && row.npm_package) pkg = std::string(*row.npm_package);
  auto with_pkg = [&](std::string_view prefix) -> std::optional<std::string> {
    if (!pkg) return std::nullopt;
    return std::string(prefix) + *pkg + "@latest";
  };
  switch (install.installer) {
    case Installer::npm: return with_pkg("npm install -g ");
    case Installer::pnpm: return with_pkg("pnpm add -g ");
    case Installer::bun: return with_pkg("bun add -g ");
    case Installer::volta: return with_pkg("volta install ");
    case Installer::yarn: return with_pkg("yarn global add ");
    case Installer::homebrew:
      if (!row.brew_formula) return std::nullopt;
      return "brew upgrade " + std::string(*row.brew_formula);
    case Installer::scoop: return "scoop update " + std::string(row.programs.front());
    case Installer::winget: return std::nullopt;
    default:
      if (!row.update_command) return std::nullopt;
      return std::string(*row.update_command);
  }
}

}  // namespace j8::agentkit

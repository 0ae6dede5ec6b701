/*
 * Finds the repository a folder belongs to and reduces its remote URL to a key that is equal for
 * different spellings of one remote. find_git_repo climbs to the nearest .git and works out which
 * git folder holds the config; git_identity reads that config, lets read_remote_url choose one
 * URL, and derives the key and the GitHub name from it. remote_key does the normalizing, with a
 * special case for Azure hosts, and github_repository builds on its result. Unreadable files and
 * absent remotes give empty results, not exceptions.
 */
#include "remote/shared/j8-agentkit/src/projects/git.hpp"

#include <sys/stat.h>

#include "base/text/ascii.hpp"
#include "remote/shared/j8-agentkit/src/util.hpp"

namespace j8::agentkit {

namespace fs = std::filesystem;

namespace {

// Doubled and trailing slashes leave no empty segment: "/a//b/" gives "a" and "b".
std::vector<std::string> split_nonempty(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) out.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += '/';
    out += p;
  }
  return out;
}

std::string host_and_path(std::string_view host, const std::vector<std::string>& segments) {
  if (auto azure = azure_remote_key(host, segments)) return *azure;
  return std::string(host) + "/" + join(segments);
}

// Searches from the start after each erase, so the text to remove must not be empty: an empty one
// would be found at 0 forever.
void replace_all(std::string& s, std::string_view what) {
  for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.erase(at, what.size());
}

}  // namespace

std::optional<GitRepo> find_git_repo(const AgentEnv& env, const fs::path& folder) {
  fs::path d = folder;
  // Looks in the folder itself and at most 40 levels above it.
  for (int i = 0; i < 41; ++i) {
    fs::path dot = d / ".git";
    struct stat st {};
    if (::stat(dot.c_str(), &st) == 0) {
      // An ordinary repository. Anything else named .git is read as a text file that points to the
      // real git folder, as linked worktrees and submodules have.
      if (S_ISDIR(st.st_mode)) return GitRepo{GitRepo::Kind::plain, d, dot};
      std::string text;
      try {
        text = safe_read_text(env.read, dot);
      } catch (const SafeReadError&) {
        // A .git file that cannot be read ends the search; climbing on could credit the folder to
        // an outer repository.
        return std::nullopt;
      }
      std::optional<std::string_view> gitdir;
      for (std::string_view raw : lines_of(text)) {
        std::string_view line = trim(raw);
        if (line.size() >= 7 && line.starts_with("gitdir:")) {
          gitdir = trim(line.substr(7));
          break;
        }
      }
      if (!gitdir) return std::nullopt;
      fs::path g(*gitdir);
      // A relative gitdir counts from the folder holding the .git file: in /w/sub,
      // "../.git/modules/sub" becomes /w/.git/modules/sub.
      if (!g.is_absolute()) g = normalize_lexically(d / g);
      std::vector<std::string> parts;
      for (const auto& c : g) parts.push_back(c.string());
      // A linked worktree points at something like /r/.git/worktrees/x. The config with the
      // remotes is in the shared folder, so the last two parts are cut to give /r/.git.
      if (parts.size() >= 2 && parts[parts.size() - 2] == "worktrees") {
        fs::path common = g.parent_path().parent_path();
        if (common.empty() || common == g.parent_path()) return std::nullopt;
        return GitRepo{GitRepo::Kind::linked_worktree, d, common};
      }
      return GitRepo{GitRepo::Kind::plain, d, g};
    }
    // The climb works on the path text. It stops at the root, which is its own parent, and a
    // relative path stops at its first part.
    if (!d.has_parent_path() || d.parent_path() == d) break;
    d = d.parent_path();
  }
  return std::nullopt;
}

GitIdentity git_identity(const AgentEnv& env, const GitRepo& repo) {
  std::string text;
  try {
    text = safe_read_text(env.read, repo.git_dir / "config");
  } catch (const SafeReadError&) {
    return {};
  }
  auto url = read_remote_url(text);
  if (!url) return {};
  return {remote_key(*url), github_repository(*url)};
}

std::optional<std::string> read_remote_url(std::string_view config_text) {
  std::string t(config_text);
  // Joins lines continued with a backslash before splitting, so a URL broken over two lines is
  // read whole. The views taken below point into this copy.
  replace_all(t, "\\\r\n");
  replace_all(t, "\\\n");
  std::optional<std::string> origin, upstream, fallback, remote;
  for (std::string_view raw : lines_of(t)) {
    std::string_view line = trim(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // Every section header clears the remote, so a url key under another kind of section is not
      // counted.
      remote.reset();
      while (!line.empty() && line.front() == '[') line.remove_prefix(1);
      std::string_view section = trim(line.substr(0, line.find(']')));
      if (!section.starts_with("remote")) continue;
      std::string_view rest = trim(section.substr(6));
      if (rest.starts_with('"')) {
        rest.remove_prefix(1);
        // A quoted name keeps its case, while the dotted form [remote.Origin] is lowered to
        // "origin". A header such as [remotes] matches neither form and leaves the remote unset.
        remote = std::string(rest.substr(0, rest.find('"')));
      } else if (rest.starts_with('.')) {
        remote = text::ascii_lowercase(rest.substr(1));
      }
      continue;
    }
    if (!remote) continue;
    std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    if (text::ascii_lowercase(trim(line.substr(0, eq))) != "url") continue;
    std::string value;
    bool quoted = false;
    std::string_view v = line.substr(eq + 1);
    for (std::size_t i = 0; i < v.size(); ++i) {
      char c = v[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else if (c == '\\') {
        if (i + 1 >= v.size()) break;
        value += v[++i];
      } else {
        value += c;
      }
    }
    std::string url(trim(value));
    if (url.empty()) continue;
    // The first URL of each slot stays. Remotes other than origin and upstream share the fallback
    // slot, so the earliest of them in the file is used, and only when the two named ones have no
    // URL.
    auto& slot = *remote == "origin" ? origin : *remote == "upstream" ? upstream : fallback;
    if (!slot) slot = std::move(url);
  }
  if (origin) return origin;
  if (upstream) return upstream;
  return fallback;
}

std::string remote_key(std::string_view url) {
  std::string_view t = trim(url);
  while (t.ends_with('/')) t.remove_suffix(1);
  // Runs after the slashes are gone, so "repo.git/" also loses its suffix.
  if (t.size() > 3 && t.ends_with(".git")) t.remove_suffix(4);
  std::string u = lower_unicode(t);
  std::size_t scheme_end = u.find("://");
  if (scheme_end != std::string::npos) {
    std::string_view scheme = std::string_view(u).substr(0, scheme_end);
    if (scheme == "ssh" || scheme == "git" || scheme == "http" || scheme == "https" || scheme == "git+ssh" ||
        scheme == "ssh+git") {
      std::string_view rest = std::string_view(u).substr(scheme_end + 3);
      rest = rest.substr(0, rest.find_first_of("?#"));
      std::size_t slash = rest.find('/');
      std::string_view authority = rest.substr(0, slash);
      std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
      // Takes the last "@", so one inside the user part does not end up in the host; the port is
      // cut next.
      std::size_t at = authority.rfind('@');
      std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
      host = host.substr(0, host.find(':'));
      auto segments = split_nonempty(path);
      if (host.empty()) return "";
      // With fewer than two path segments the key is the bare host.
      if (segments.size() < 2) return std::string(host);
      return host_and_path(host, segments);
    }
    if (scheme == "file") return "local";
  }
  std::size_t colon = u.find(':');
  if (colon == std::string::npos) return "local";
  std::string_view before = std::string_view(u).substr(0, colon), after = std::string_view(u).substr(colon + 1);
  // A slash before the colon means a path such as ./a:b, and "//" after it means a scheme not
  // accepted above.
  if (before.find('/') != std::string_view::npos || after.starts_with("//")) return "local";
  std::size_t at = before.rfind('@');
  std::string_view host = at == std::string_view::npos ? before : before.substr(at + 1);
  auto segments = split_nonempty(after);
  if (host.empty() || segments.size() < 2) return "local";
  return host_and_path(host, segments);
}

// The segments org/proj/_git/repo and v3/org/proj/repo both become org/proj/repo, and the host is
// always written as kAzureDevopsHost, so the web and SSH forms share a key.
std::optional<std::string> azure_remote_key(std::string_view host, const std::vector<std::string>& segments) {
  if (!host.ends_with(kAzureDevopsHost) && !host.ends_with(kAzureLegacyDomain)) return std::nullopt;
  std::vector<std::string> kept;
  for (const auto& s : segments) {
    if (s != "_git" && s != "v3") kept.push_back(s);
  }
  return std::string(kAzureDevopsHost) + "/" + join(kept);
}

std::optional<std::string> github_repository(std::string_view url) {
  std::string key = remote_key(url);
  std::string prefix = std::string(kGithubHost) + "/";
  if (!key.starts_with(prefix)) return std::nullopt;
  std::string_view rest = std::string_view(key).substr(prefix.size());
  std::size_t slash = rest.find('/');
  // Exactly two parts are wanted, owner and repository; a deeper path is refused.
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == rest.size() ||
      rest.find('/', slash + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  // Owner and repository as the URL writes them.
  std::string lowered = lower_unicode(url);
  std::size_t at = lowered.find(rest);
  if (at == std::string::npos || lowered.size() != url.size()) return std::nullopt;
  return std::string(url.substr(at, rest.size()));
}

}  // namespace j8::agentkit

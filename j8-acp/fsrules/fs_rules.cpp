/*
 * Answers two questions about a path an agent names: may it be touched, and is a write there
 * plain. FsRules::make resolves the working folder and the refused paths once;
 * check_agent_fs_access then resolves the given path and tests the result against the root, the
 * protected lists, the secret-file test and the refused paths. is_plain_workspace_write starts
 * from that check and adds stricter tests. The tests run on the resolved path, so callers should
 * use the path returned, not the one they passed in.
 */
#include "j8-acp/fsrules/fs_rules.hpp"

#include <sys/stat.h>

#include <array>
#include <cstring>

#include "base/text/ascii.hpp"
#include "remote/shared/j8-agentkit/src/secret_names.hpp"

namespace j8::acp {

namespace fsys = std::filesystem;

namespace {

using Run = std::vector<std::string_view>;

// Each entry is a run of neighbouring components, refused for reading as well as writing. The
// array size must follow the list: a larger one would add empty runs.
const std::array<Run, 23>& protected_folders() {
  static const std::array<Run, 23> runs = {{
      {".ssh"},
      {".gnupg"},
      {".aws"},
      {".config", "j8"},
      {".config", "j8-stream-host"},
      {".config", "gcloud"},
      {".azure"},
      {".kube"},
      {".docker"},
      {"Library", "Keychains"},
      {"Library", "LaunchAgents"},
      {"Library", "LaunchDaemons"},
      {"Library", "Application Support", "J8"},
      {"Library", "Application Support", "ded.i8.desktop"},
      {".config", "systemd"},
      {".config", "autostart"},
      {".local", "share", "J8"},
      {".local", "share", "j8"},
      {".local", "share", "ded.i8.desktop"},
      {"AppData", "Roaming", "J8"},
      {"AppData", "Local", "J8"},
      {"AppData", "Roaming", "ded.i8.desktop"},
      {"Start Menu", "Programs", "Startup"},
  }};
  return runs;
}

// Compared with the last component only, ignoring ASCII case.
constexpr std::array<std::string_view, 13> kProtectedNames = {
    ".npmrc",   ".netrc",    ".zshrc",      ".bashrc",     ".pypirc",       ".zshenv",          ".zlogin",
    ".profile", ".zprofile", ".gitconfig", ".bash_login", ".bash_profile", ".git-credentials"};

// Lower case and without the dot, because secret_name_kept compares them with a lowercased
// extension.
constexpr std::array<std::string_view, 29> kSourceExtensions = {
    "c",   "h",   "rs",  "ts",  "js",  "py",  "go",   "kt",   "cc",   "cs",    "rb",    "md",    "tsx", "jsx", "mjs",
    "cjs", "cpp", "hpp", "php", "txt", "css", "vue",  "sql",  "lua",  "java",  "html",  "dart",  "swift", "scala"};

// The root counts as a component: "/a/b" gives "/", "a", "b".
std::vector<std::string> components(const fsys::path& p) {
  std::vector<std::string> out;
  for (const auto& c : p) out.push_back(c.string());
  return out;
}

// Component-wise prefix.
bool lies_inside(const fsys::path& p, const fsys::path& folder) {
  // Comparing whole components keeps /work/ab from counting as inside /work/a. A path counts as
  // inside itself.
  auto pi = p.begin();
  for (auto fi = folder.begin(); fi != folder.end(); ++fi, ++pi) {
    if (fi->empty()) continue;  // a trailing separator
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// Whether a name that looks secret is still fine: source and text files.
bool secret_name_kept(const std::string& last) {
  const std::string name = text::ascii_lowercase(last);
  // Comes before the extension test, so .env.ts is not excused by its "ts".
  if (name.starts_with(".env") || name.starts_with(".credentials")) return false;
  auto dot = name.rfind('.');
  // Without a dot there is no extension to vouch for the name.
  if (dot == std::string::npos) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (ext.empty() || ext.size() > 6) return false;
  for (auto e : kSourceExtensions) {
    if (ext == e) return true;
  }
  return false;
}

}  // namespace


bool is_plain_write_components(const std::vector<std::string>& parts) {
  // Also guards parts.back() below.
  if (parts.empty()) return false;
  for (std::string_view name : {".claude", ".codex", ".cursor", ".muse", ".husky"}) {
    if (has_component_run(parts, {name})) return false;
  }
  // Hooks and config of a submodule live deeper in .git than the rules see.
  if (has_component_run(parts, {".git"})) return false;
  if (has_component_run(parts, {".github", "workflows"})) return false;
  // The pair is what counts: a settings.json outside .vscode does not fail here.
  for (std::string_view name : {"tasks.json", "settings.json", "launch.json"}) {
    if (has_component_run(parts, {".vscode", name})) return false;
  }
  for (std::string_view name : {".envrc", ".mcp.json", ".pre-commit-config.yaml"}) {
    if (text::ascii_iequals(parts.back(), name)) return false;
  }
  return true;
}

std::vector<fsys::path> canonical_paths(const std::vector<std::string>& paths) {
  std::vector<fsys::path> out;
  for (const auto& p : paths) {
    std::error_code ec;
    // The error_code form reports a missing path instead of throwing; such a path is kept as given
    // and still compared by its components.
    auto c = fsys::canonical(fsys::path(p), ec);
    out.push_back(ec ? fsys::path(p) : c);
  }
  return out;
}

std::variant<FsRules, std::string> FsRules::make(std::string_view folder, const std::vector<std::string>& refused) {
  std::error_code ec;
  // Resolved here because checked paths are resolved too, and lies_inside compares components
  // literally.
  fsys::path root = fsys::canonical(fsys::path(folder), ec);
  if (ec) {
    return std::string("bad_request: the working folder ") + std::string(folder) + " cannot be used: " + ec.message();
  }
  if (!fsys::is_directory(root, ec)) return std::string("bad_request: the working folder is not a folder");
  return FsRules(std::move(root), canonical_paths(refused));
}

std::variant<fsys::path, std::string> FsRules::check_agent_fs_access(std::string_view given, bool write) const {
  using R = std::variant<fsys::path, std::string>;
  // The system's calls stop at a NUL, so they would see a shorter path than the one checked.
  if (given.find('\0') != std::string_view::npos) return R(std::in_place_index<1>, "bad_request: bad path");
  const fsys::path path{std::string(given)};
  if (!path.is_absolute()) return R(std::in_place_index<1>, "bad_request: paths must be absolute");
  // Must come before canonical, which removes such components from its result.
  for (const auto& c : path) {
    if (c == "..") return R(std::in_place_index<1>, "forbidden: paths with .. are not allowed");
  }
  std::error_code ec;
  fsys::path result = fsys::canonical(path, ec);
  // canonical fails for a file that does not exist yet. A write may create it, so its folder is
  // resolved instead: if /work links to /srv/w, /work/new.txt becomes /srv/w/new.txt.
  if (ec) {
    if (!path.has_parent_path() || path.filename().empty()) {
      return R(std::in_place_index<1>, "bad_request: bad path");
    }
    if (!write) return R(std::in_place_index<1>, "not_found: " + std::string(given) + " does not exist");
    std::error_code pec;
    fsys::path parent = fsys::canonical(path.parent_path(), pec);
    if (pec) {
      return R(std::in_place_index<1>, "not_found: the folder " + path.parent_path().string() + " does not exist");
    }
    result = parent / path.filename();
  }
  if (!lies_inside(result, root_)) {
    return R(std::in_place_index<1>, "forbidden: " + result.string() + " is outside this chat's working folder (" +
                                         root_.string() + ")");
  }
  const std::string refusal =
      std::string("forbidden: J8 does not let agents ") + (write ? "change" : "read") + " " + result.string();
  const auto parts = components(result);
  for (const auto& run : protected_folders()) {
    if (has_component_run(parts, run)) return R(std::in_place_index<1>, refusal);
  }
  for (auto name : kProtectedNames) {
    if (text::ascii_iequals(parts.back(), name)) return R(std::in_place_index<1>, refusal);
  }
  // Applies to writes alone; a read of .git/config gets past this rule.
  if (write && parts.size() > 1 && (has_component_run(parts, {".git", "hooks"}) || has_component_run(parts, {".git", "config"}))) {
    return R(std::in_place_index<1>, refusal);
  }
  if (auto reason = agentkit::secret_file_reason(result.string())) {
    // These two reasons rest on the name alone and can be waived for source and text files; any
    // other reason refuses. The texts must match what secret_file_reason returns, or the waiver
    // stops working.
    const bool by_name = *reason == "credential file prefix" || *reason == "secret-looking file name";
    if (!by_name || !secret_name_kept(parts.back())) return R(std::in_place_index<1>, refusal);
  }
  // A refused folder covers itself and everything below it.
  for (const auto& r : refused_) {
    if (lies_inside(result, r)) return R(std::in_place_index<1>, refusal);
  }
  return R(std::in_place_index<0>, std::move(result));
}

bool FsRules::is_plain_workspace_write(std::string_view path) const {
  auto checked = check_agent_fs_access(path, true);
  if (checked.index() != 0) return false;
  // Another name of the file may lie anywhere: the person decides.
  if (hard_links_of(std::get<0>(checked)) > 1) return false;
  // A file that does not exist yet has a link count of 0, so it gets this far and is judged by its
  // resolved components.
  return is_plain_write_components(components(std::get<0>(checked)));
}

// A failed lstat also gives 0, so the result does not tell a missing file from a folder or a link.
std::uint64_t hard_links_of(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_nlink);
}

}  // namespace j8::acp

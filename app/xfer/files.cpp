/*
 * Decides whether a local path is off limits to a transfer, and lists one local folder as JSON.
 * The check splits the path into components, holds them against the fixed tables below, and then
 * asks the daemon's own protected places; a match in any of them refuses. Writing is judged by one
 * table more than reading and by a different question to the daemon's places. The listing shares
 * no state with the check and does not consult it.
 */
#include "app/xfer/files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <initializer_list>
#include <string_view>
#include <system_error>
#include <vector>

#include <boost/json/object.hpp>

#include "app/core/command.hpp"
#include "base/fs/data_dir.hpp"
#include "base/records/change_notes.hpp"
#include "base/text/ascii.hpp"
#include "base/text/unicode.hpp"
#include "base/text/utf8.hpp"
#include "j8/protect/protected_paths.hpp"

namespace j8::app::xfer {

namespace json = boost::json;
namespace stdfs = std::filesystem;

namespace {

using Run = std::initializer_list<std::string_view>;

// Runs of components that may occur anywhere in the path.
const std::array<Run, 23> kProtectedRuns = {{
    {".ssh"},
    {".gnupg"},
    {".aws"},
    {".config", "j8"},
    {".config", "gcloud"},
    {".azure"},
    {".kube"},
    {".docker"},
    {"Library", "Keychains"},
    {"Library", "LaunchAgents"},
    {"Library", "LaunchDaemons"},
    {"Library", "Application Support", "ded.i8.desktop"},
    {"Library", "Application Support", "ded.i8.stream"},
    {"Library", "Application Support", "ded.i8.code"},
    {".config", "systemd"},
    {".config", "autostart"},
    {".local", "share", "ded.i8.desktop"},
    {".local", "share", "ded.i8.stream"},
    {"AppData", "Roaming", "ded.i8.desktop"},
    {"AppData", "Roaming", "ded.i8.stream"},
    {"Start Menu", "Programs", "Startup"},
    // J8's programs and their home; desktop entries, which run commands.
    {".j8"},
    {".local", "share", "applications"},
}};

// Compared with the last component only, ignoring ASCII case: "/home/a/.BASHRC" matches,
// "/home/a/.bashrc/x" does not.
constexpr std::array<std::string_view, 13> kProtectedNames = {
    ".zshrc",   ".zshenv",   ".zprofile", ".zlogin", ".bashrc", ".bash_profile",    ".bash_login",
    ".profile", ".gitconfig", ".netrc",   ".npmrc",  ".pypirc", ".git-credentials",
};

// Used for writing only, so a repository's config can still be read and sent.
const std::array<Run, 2> kRepositoryRuns = {{{".git", "hooks"}, {".git", "config"}}};


// The daemon's protected places (its data folder first of all), built once
// from this process's environment and read without a lock afterwards.
const protect::ProtectedPaths* daemon_places() {
  static const std::optional<protect::ProtectedPaths> places = []() -> std::optional<protect::ProtectedPaths> {
    try {
      return protect::ProtectedPaths::build(fs::data_dir());
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }();
  return places ? &*places : nullptr;
}

}  // namespace

bool check_local_transfer_path(const stdfs::path& path, bool writing) {
  std::vector<std::string> parts;
  for (const auto& c : path) parts.push_back(text::to_valid_utf8(c.string()));
  for (Run run : kProtectedRuns)
    if (text::has_component_run(parts, std::vector<std::string_view>(run))) return true;
  // An empty path has no components, and back() on an empty vector is undefined.
  if (!parts.empty())
    for (std::string_view n : kProtectedNames)
      if (text::ascii_iequals(parts.back(), n)) return true;
  if (writing)
    for (Run run : kRepositoryRuns)
      if (text::has_component_run(parts, std::vector<std::string_view>(run))) return true;
  const protect::ProtectedPaths* places = daemon_places();
  if (!places) return false;
  if (writing) return places->write_refusal(path).kind == protect::WriteKind::protected_;
  return places->read_refusal(path).has_value();
}

json::array list_local_folder(const std::string& path) {
  std::error_code ec;
  stdfs::directory_iterator it(path, ec);
  // The path stands where a kind would, which gives the error its "<path>: " start.
  if (ec) throw CommandError(path, ec.message());
  struct Entry {
    std::string lower;
    bool dir = false;
    json::object json;
  };
  std::vector<Entry> entries;
  // When increment fails it sets `ec` and the iterator becomes the end one, so the loop may finish
  // without reaching the check inside it; the check after the loop catches that case.
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string raw = it->path().filename().string();
    if (!raw.empty() && raw[0] == '.') continue;
    struct stat st {};
    // lstat does not follow links: a link to a folder is listed as "symlink" and sorts among the
    // files, and a dangling link still appears. An entry that vanished since the folder was read
    // is skipped.
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    const bool dir = S_ISDIR(st.st_mode);
    // Whatever is neither a folder nor a link counts as "file", sockets and devices included.
    const char* kind = dir ? "dir" : S_ISLNK(st.st_mode) ? "symlink" : "file";
    std::string name = text::to_valid_utf8(raw);
    std::string joined = path;
    // Keeps the root from doubling its slash: "/" and "etc" give "/etc".
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += name;
    Entry e;
    e.lower = text::unicode_lower(name);
    e.dir = dir;
    e.json["name"] = name;
    e.json["path"] = joined;
    e.json["kind"] = kind;
    e.json["size"] = static_cast<std::uint64_t>(st.st_size);
    // A time before 1970 has negative seconds and is given as null.
    if (st.st_mtim.tv_sec < 0) e.json["modified"] = nullptr;
    else e.json["modified"] = records::rfc3339_seconds(std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec)));
    entries.push_back(std::move(e));
  }
  // Without this a folder that failed half way would be returned as if it were complete.
  if (ec) throw CommandError("local_io", ec.message());
  // Stable, so names that are equal in lower case, such as "A" and "a", keep the order the folder
  // gave them.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.dir != b.dir) return a.dir;
    return a.lower < b.lower;
  });
  json::array out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.json));
  return out;
}

}  // namespace j8::app::xfer

/*
 * Gives an agent reading and writing of text files below one folder. open builds the file rules
 * for the folder, and resolve asks them about a requested path and splits the granted one into
 * parts below the root. read_text and write_text take those parts and walk to the file again
 * without following links, so a path has to go through resolve first. Refusals and file errors
 * come back as text with a leading category such as "forbidden:" or "io:", and walk_failure picks
 * that text when the walk throws.
 */
#include "j8-acp/client/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>

#include "base/fs/folder_walk.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"
#include "j8-acp/model/helpers.hpp"

namespace j8::acp {

namespace {

std::string io_error(int err) { return std::string("io: ") + std::strerror(err); }

}  // namespace

std::variant<Workspace, std::string> Workspace::open(const std::filesystem::path& folder,
                                                     const std::vector<std::string>& refused) {
  using R = std::variant<Workspace, std::string>;
  auto made = FsRules::make(folder.string(), refused);
  if (auto* e = std::get_if<std::string>(&made)) return R(std::in_place_index<1>, *e);
  FsRules rules = std::move(std::get<FsRules>(made));
  fs::Fd fd(::open(rules.root().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return R(std::in_place_index<1>, "bad_request: the working folder is not a folder");
  return R(std::in_place_index<0>, Workspace(std::move(rules), std::move(fd)));
}

std::variant<WorkspacePath, std::string> Workspace::resolve(std::string_view path, bool write) const {
  auto checked = rules_.check_agent_fs_access(path, write);
  if (auto* e = std::get_if<std::string>(&checked)) return *e;
  // Looks at the path as the agent gave it, since in the granted path a link may already be
  // replaced by its target.
  if (write) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(std::string(path), ec))) {
      return std::string("forbidden: J8 does not write through links");
    }
  }
  const auto& resolved = std::get<std::filesystem::path>(checked);
  WorkspacePath out;
  // Works on the text of the paths alone. With root /w, /w/a/b.txt gives "a" and "b.txt"; /w
  // itself gives ".", which is skipped, so parts stays empty and the path is refused below.
  for (const auto& c : resolved.lexically_relative(root())) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.parts.push_back(std::move(s));
  }
  if (out.parts.empty()) return std::string("bad_request: not a file");
  out.display = resolved.string();
  return out;
}

namespace {

// The refusal or failure text of a walk to `p` that failed with `err`.
std::string walk_failure(const std::filesystem::path& root, const WorkspacePath& p, int err, bool write) {
  // An open with O_NOFOLLOW fails with ELOOP when the name is a link.
  if (err == ELOOP) {
    return std::string(write ? "forbidden: J8 does not write through links"
                             : "forbidden: J8 does not follow links in the working folder");
  }
  if (err == ENOTDIR) {
    // A link to a folder on the way is refused as a link.
    std::filesystem::path at = root;
    // ENOTDIR can mean a link or an ordinary file in a folder's place, so each folder on the way
    // is looked at. The last part is the file itself and is left out: for a/b/c.txt the loop
    // checks a and a/b.
    for (std::size_t i = 0; i + 1 < p.parts.size(); ++i) {
      at /= p.parts[i];
      std::error_code ec;
      if (std::filesystem::is_symlink(std::filesystem::symlink_status(at, ec))) {
        return std::string("forbidden: J8 does not follow links in the working folder");
      }
    }
  }
  return io_error(err);
}

}  // namespace

std::filesystem::path Workspace::full_path(const WorkspacePath& p) const {
  std::filesystem::path full = root();
  for (const auto& part : p.parts) full /= part;
  return full;
}

// The file, opened from "/" one folder at a time without following a link.
std::variant<fs::Fd, std::string> Workspace::open_at(const WorkspacePath& p, int flags, mode_t mode) const {
  try {
    // O_NONBLOCK keeps the open of a named pipe from waiting for a writer; read_text then refuses
    // the pipe by its type.
    return fs::FolderWalk::open(full_path(p)).open_file(flags | O_NONBLOCK, mode);
  } catch (const std::system_error& e) {
    return walk_failure(root(), p, e.code().value(), (flags & O_ACCMODE) != O_RDONLY);
  }
}

std::variant<std::string, std::string> Workspace::read_text(const WorkspacePath& p) const {
  using R = std::variant<std::string, std::string>;
  auto opened = open_at(p, O_RDONLY, 0);
  if (auto* e = std::get_if<std::string>(&opened)) return R(std::in_place_index<1>, *e);
  fs::Fd fd = std::move(std::get<fs::Fd>(opened));
  struct stat st {};
  // Type and size are taken from the open descriptor, so they belong to the very file that is
  // read.
  if (::fstat(fd.get(), &st) != 0) return R(std::in_place_index<1>, io_error(errno));
  if (!S_ISREG(st.st_mode)) return R(std::in_place_index<1>, "bad_request: not a file");
  if (static_cast<std::uint64_t>(st.st_size) > kAgentFileMax) {
    return R(std::in_place_index<1>, "forbidden: the file is larger than 8 MiB");
  }
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return R(std::in_place_index<1>, io_error(errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the limit is checked again while reading.
    if (out.size() > kAgentFileMax) return R(std::in_place_index<1>, "forbidden: the file is larger than 8 MiB");
  }
  // Checked on the whole text, because a character can be split between two reads.
  if (!text::is_valid_utf8(out)) return R(std::in_place_index<1>, "bad_request: the file is not text");
  return R(std::in_place_index<0>, std::move(out));
}

// A new file beside the target, renamed over it: the target's name gets
// the new text, and whatever other names its old contents had (a hard link
// from outside the folder) keep the old text.
std::optional<std::string> Workspace::write_text(const WorkspacePath& p, std::string_view content) const {
  if (content.size() > kAgentFileMax) return std::string("forbidden: more than 8 MiB");
  std::optional<fs::FolderWalk> walk;
  try {
    walk.emplace(fs::FolderWalk::open(full_path(p)));
  } catch (const std::system_error& e) {
    return walk_failure(root(), p, e.code().value(), true);
  }
  // Missing folders are not created; the write fails instead.
  if (!walk->parent_exists()) return io_error(ENOENT);
  const int dir = walk->parent_fd();
  const std::string& name = walk->name();
  mode_t mode = 0644;
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISLNK(st.st_mode)) return std::string("forbidden: J8 does not write through links");
    if (!S_ISREG(st.st_mode)) return std::string("bad_request: not a file");
    // Keeps the permission bits only: 04755 becomes 0755, without the setuid bit. A new file gets
    // 0644.
    mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return io_error(errno);
  }
  // The temporary file lies in the target's folder because a rename works only within one file
  // system. Cutting the name to 64 bytes leaves room for the additions.
  const std::string temp = "." + name.substr(0, 64) + ".j8-" + random_hex_id(8) + ".tmp";
  // O_EXCL makes a name that already exists fail instead of being reused, and 0600 keeps the text
  // from other users until the final mode is set.
  fs::Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return io_error(errno);
  // err is passed by value, so unlinkat cannot change the error that is reported.
  auto failed = [&](int err) {
    ::unlinkat(dir, temp.c_str(), 0);
    return io_error(err);
  };
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(errno);
    }
    // write may take only part of the text; the rest goes out in the next round.
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  // fchmod is not subject to the umask. Mode and data are settled before the rename, so the
  // target's name never shows a half-written file or the temporary 0600.
  if (::fchmod(fd.get(), mode) != 0) return failed(errno);
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (::renameat(dir, temp.c_str(), dir, name.c_str()) != 0) return failed(errno);
  return std::nullopt;
}

std::string select_lines(std::string_view text, std::optional<std::uint64_t> line, std::optional<std::uint64_t> limit) {
  if (!line && !limit) return std::string(text);
  std::uint64_t first = line.value_or(1);
  if (first == 0) first = 1;
  std::string out;
  std::uint64_t index = 1, taken = 0;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view piece = nl == std::string_view::npos ? text : text.substr(0, nl + 1);
    if (index >= first) {
      if (limit && taken >= *limit) break;
      out.append(piece);
      ++taken;
    }
    ++index;
    text.remove_prefix(piece.size());
  }
  return out;
}

}  // namespace j8::acp

#include "j8-acp/client/workspace.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "base/fs/folder_walk.hpp"
#include "base/text/ascii.hpp"
#include "base/text/utf8.hpp"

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
  if (write) {
    std::error_code ec;
    if (std::filesystem::is_symlink(std::filesystem::symlink_status(std::string(path), ec))) {
      return std::string("forbidden: J8 does not write through links");
    }
  }
  const auto& resolved = std::get<std::filesystem::path>(checked);
  WorkspacePath out;
  for (const auto& c : resolved.lexically_relative(root())) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.parts.push_back(std::move(s));
  }
  if (out.parts.empty()) return std::string("bad_request: not a file");
  out.display = resolved.string();
  return out;
}

// The file, opened from "/" one folder at a time without following a link.
std::variant<fs::Fd, std::string> Workspace::open_at(const WorkspacePath& p, int flags, mode_t mode) const {
  std::filesystem::path full = root();
  for (const auto& part : p.parts) full /= part;
  try {
    return fs::FolderWalk::open(full).open_file(flags | O_NONBLOCK, mode);
  } catch (const std::system_error& e) {
    const int err = e.code().value();
    if (err == ELOOP) {
      return std::string((flags & O_ACCMODE) == O_RDONLY ? "forbidden: J8 does not follow links in the working folder"
                                                         : "forbidden: J8 does not write through links");
    }
    if (err == ENOTDIR) {
      // A link to a folder on the way is refused as a link.
      std::filesystem::path at = root();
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
}

std::variant<std::string, std::string> Workspace::read_text(const WorkspacePath& p) const {
  using R = std::variant<std::string, std::string>;
  auto opened = open_at(p, O_RDONLY, 0);
  if (auto* e = std::get_if<std::string>(&opened)) return R(std::in_place_index<1>, *e);
  fs::Fd fd = std::move(std::get<fs::Fd>(opened));
  struct stat st {};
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
    if (out.size() > kAgentFileMax) return R(std::in_place_index<1>, "forbidden: the file is larger than 8 MiB");
  }
  if (!text::is_valid_utf8(out)) return R(std::in_place_index<1>, "bad_request: the file is not text");
  return R(std::in_place_index<0>, std::move(out));
}

std::optional<std::string> Workspace::write_text(const WorkspacePath& p, std::string_view content) const {
  if (content.size() > kAgentFileMax) return std::string("forbidden: more than 8 MiB");
  auto opened = open_at(p, O_WRONLY | O_CREAT, 0644);
  if (auto* e = std::get_if<std::string>(&opened)) return *e;
  fs::Fd fd = std::move(std::get<fs::Fd>(opened));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io_error(errno);
  if (!S_ISREG(st.st_mode)) return std::string("bad_request: not a file");
  if (::ftruncate(fd.get(), 0) != 0) return io_error(errno);
  while (!content.empty()) {
    ssize_t n = ::write(fd.get(), content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_error(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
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

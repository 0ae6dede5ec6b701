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

// Runs of components that run code or configure an agent: a write there is
// asked for even in accept-edits mode.
const std::vector<std::vector<std::string>>& asked_runs() {
  static const std::vector<std::vector<std::string>> runs = {
      {".github"}, {".vscode"}, {".husky"}, {".claude"}};
  return runs;
}
constexpr std::array<std::string_view, 3> kAskedNames = {".envrc", ".mcp.json", ".pre-commit-config.yaml"};

}  // namespace

bool path_has_component_run(const std::vector<std::string>& parts, const std::vector<std::string>& pattern) {
  if (pattern.empty() || parts.size() < pattern.size()) return false;
  for (std::size_t i = 0; i + pattern.size() <= parts.size(); ++i) {
    bool all = true;
    for (std::size_t k = 0; k < pattern.size() && all; ++k) all = text::ascii_iequals(parts[i + k], pattern[k]);
    if (all) return true;
  }
  return false;
}

bool is_plain_workspace_write(const std::vector<std::string>& parts) {
  if (parts.empty()) return false;
  if (path_has_component_run(parts, {".git"})) return false;
  for (const auto& run : asked_runs()) {
    if (path_has_component_run(parts, run)) return false;
  }
  for (auto n : kAskedNames) {
    if (text::ascii_iequals(parts.back(), n)) return false;
  }
  return true;
}

std::optional<Workspace> Workspace::open(const std::filesystem::path& folder) {
  std::error_code ec;
  auto st = std::filesystem::symlink_status(folder, ec);
  if (ec || st.type() != std::filesystem::file_type::directory) return std::nullopt;
  auto root = std::filesystem::canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::Fd fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::nullopt;
  return Workspace(std::move(root), std::move(fd));
}

std::variant<WorkspacePath, std::string> Workspace::resolve(std::string_view path, bool write) const {
  if (path.empty()) return std::string("bad_request: path is required");
  if (path.find('\0') != std::string_view::npos) return std::string("bad_request: the path holds a NUL character");
  std::filesystem::path p(path);
  if (p.is_relative()) p = root_ / p;
  p = p.lexically_normal();
  auto rel = p.lexically_relative(root_);
  if (rel.empty() || *rel.begin() == "..") {
    return std::string("forbidden: the path is outside the working folder");
  }
  WorkspacePath out;
  for (const auto& c : rel) {
    std::string s = c.string();
    if (s.empty() || s == ".") continue;
    out.parts.push_back(std::move(s));
  }
  if (out.parts.empty()) return std::string("bad_request: not a file");
  if (write && path_has_component_run(out.parts, {".git"})) {
    return std::string("forbidden: J8 does not let agents change the repository's .git folder");
  }
  out.display = (root_ / rel).string();
  return out;
}

// The file, opened from "/" one folder at a time without following a link.
std::variant<fs::Fd, std::string> Workspace::open_at(const WorkspacePath& p, int flags, mode_t mode) const {
  std::filesystem::path full = root_;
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
      std::filesystem::path at = root_;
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

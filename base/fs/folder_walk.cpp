/*
 * Splits a path into its last component and the folders above it, and opens those folders without
 * following links. A single openat2 call tries the whole folder path; if that yields no
 * descriptor, a loop of openat calls steps down from "/" until it reaches the parent, meets a
 * missing folder or throws. open_file then works from the descriptor kept, not from the path.
 */
#include "base/fs/folder_walk.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/fs/open_flags.hpp"

namespace j8::fs {

namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& p, int err) {
  throw std::system_error(err, std::generic_category(), std::string(what) + " " + p.string());
}

// The whole folder path in one call that refuses any link on the way; an
// empty descriptor where the kernel has no openat2 (ENOSYS, EPERM under a
// filter) or the path fails, so that the walk below finds where and why.
Fd open_folder_without_links(const std::filesystem::path& folder) {
  // Zeroed as a whole because openat2 rejects a non-zero mode when the flags create nothing.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(kFolderOpenFlags);
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, folder.c_str(), &how, sizeof how);
  return Fd(fd >= 0 ? static_cast<int>(fd) : -1);
}

}  // namespace

FolderWalk FolderWalk::open(const std::filesystem::path& path) {
  FolderWalk w;
  std::vector<std::string> folders;
  for (const auto& part : path.relative_path()) {
    if (!part.empty()) folders.push_back(part.string());
  }
  // "/" has no components, so "." opened in "/" stands for the root itself.
  if (folders.empty()) {
    w.name_ = ".";
  } else {
    w.name_ = folders.back();
    folders.pop_back();
  }

  if (!folders.empty()) {
    std::filesystem::path folder = "/";
    for (const auto& f : folders) folder /= f;
    if (Fd whole = open_folder_without_links(folder)) {
      w.parent_ = std::move(whole);
      w.parent_path_ = std::move(folder);
      return w;
    }
  }
  w.parent_path_ = "/";
  w.parent_ = Fd(::open("/", kFolderOpenFlags));
  if (!w.parent_) fail("opening", "/", errno);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    Fd next(::openat(w.parent_.get(), folders[i].c_str(), kFolderOpenFlags));
    if (!next) {
      int err = errno;
      if (err != ENOENT) fail("opening", w.parent_path_ / folders[i], err);
      // For /a/b/c/key with only /a present, i is 1: missing_ becomes b, c and parent_ stays on
      // /a.
      w.missing_.assign(folders.begin() + static_cast<std::ptrdiff_t>(i), folders.end());
      break;
    }
    w.parent_ = std::move(next);
    w.parent_path_ /= folders[i];
  }
  return w;
}

Fd FolderWalk::open_file(int flags, mode_t mode) const {
  std::filesystem::path full = parent_path_ / name_;
  // parent_ is then a higher folder, where openat could find an unrelated file of the same name.
  if (!missing_.empty()) fail("opening", full, ENOENT);
  Fd f(::openat(parent_.get(), name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) fail("opening", full, errno);
  return f;
}

}  // namespace j8::fs

/*
 * Checks journal names and opens, lists and removes entries of one folder through a descriptor
 * taken once in open. The later calls resolve names against that descriptor, so they keep to the
 * same directory even if its path is renamed or replaced.
 */
#include "j8-acp/journal/sessions_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/error/error.hpp"
#include "base/fs/private_path.hpp"

namespace j8::acp {

bool is_valid_session_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  for (char c : key) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string journal_file_name(std::string_view key) { return std::string(key) + ".jsonl"; }

std::shared_ptr<const SessionsFolder> SessionsFolder::open(const std::filesystem::path& path) {
  try {
    // Runs first because the open below does not create a missing directory.
    fs::ensure_private_dir(path);
  } catch (const std::exception& e) {
    throw j8::Error(std::string("cannot use the session folder: ") + j8::error_chain(e));
  }
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) throw j8::Error(std::string("cannot use the session folder: ") + std::strerror(errno));
  return std::shared_ptr<const SessionsFolder>(new SessionsFolder(path, fs::Fd(fd)));
}

fs::Fd SessionsFolder::open_file(std::string_view name, int flags, int mode) const {
  std::string n(name);
  // O_NONBLOCK: a FIFO put in a journal's place must not hold the opener.
  fs::Fd fd(::openat(fd_.get(), n.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode));
  if (!fd) return fd;
  // The check is made on the opened descriptor, not on the name, so it holds for the very file the
  // caller gets. A successful fstat sets no errno, hence the explicit EINVAL.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = EINVAL;
    return fs::Fd();
  }
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::vector<std::string> SessionsFolder::names() const {
  std::vector<std::string> out;
  // A fresh open has its own read position, whereas a dup would share one between listings. After
  // fdopendir succeeds, closedir also closes the descriptor.
  int dup = ::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dup < 0) return out;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    if (e->d_type == DT_LNK) continue;
    out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

bool SessionsFolder::remove(std::string_view name) const {
  return ::unlinkat(fd_.get(), std::string(name).c_str(), 0) == 0;
}

}  // namespace j8::acp

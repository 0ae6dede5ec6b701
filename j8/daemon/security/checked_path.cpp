#include "j8/daemon/security/checked_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "j8/daemon/security/paths.hpp"

namespace j8::daemon::security {

namespace {

[[noreturn]] void fail(std::string_view what, const std::filesystem::path& p, int err) {
  throw std::system_error(err, std::generic_category(), std::string(what) + " " + p.string());
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace


CheckedPath CheckedPath::open(const ProtectedPaths& list, bool exempt, const std::filesystem::path& path,
                              CheckedUse use) {
  CheckedPath c;
  // A read opens what the last name leads to; a write moves its file over
  // the last name, replacing a link there, so only the folder is resolved.
  auto absolute = std::filesystem::absolute(path);
  c.canonical_ = (use == CheckedUse::read ? canonicalize_loose(absolute) : canonicalize_destination(absolute))
                     .path.lexically_normal();
  if (!exempt) {
    switch (use) {
      case CheckedUse::read:
        if (auto r = list.read_refusal(c.canonical_)) throw ProtectedPathError(*r);
        break;
      case CheckedUse::write:
      case CheckedUse::tree_write:
        c.verdict_ = use == CheckedUse::write ? list.write_refusal(c.canonical_) : list.tree_write_refusal(c.canonical_);
        if (c.verdict_.kind == WriteKind::protected_) throw ProtectedPathError(c.verdict_.reason);
        break;
    }
  }

  std::vector<std::string> folders;
  for (const auto& part : c.canonical_.relative_path()) {
    if (!part.empty()) folders.push_back(part.string());
  }
  if (folders.empty()) {
    c.name_ = ".";
  } else {
    c.name_ = folders.back();
    folders.pop_back();
  }

  c.parent_path_ = "/";
  c.parent_ = Fd(::open("/", kFolderFlags));
  if (!c.parent_) fail("opening", "/", errno);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    Fd next(::openat(c.parent_.get(), folders[i].c_str(), kFolderFlags));
    if (!next) {
      int err = errno;
      if (err != ENOENT) fail("opening", c.parent_path_ / folders[i], err);
      c.missing_.assign(folders.begin() + static_cast<std::ptrdiff_t>(i), folders.end());
      break;
    }
    c.parent_ = std::move(next);
    c.parent_path_ /= folders[i];
  }
  return c;
}

void CheckedPath::create_missing_folders(mode_t mode) {
  while (!missing_.empty()) {
    const std::string& name = missing_.front();
    if (::mkdirat(parent_.get(), name.c_str(), mode) != 0 && errno != EEXIST) {
      fail("creating", parent_path_ / name, errno);
    }
    Fd next(::openat(parent_.get(), name.c_str(), kFolderFlags));
    if (!next) fail("opening", parent_path_ / name, errno);
    parent_ = std::move(next);
    parent_path_ /= name;
    missing_.erase(missing_.begin());
  }
}

Fd CheckedPath::open_file(int flags, mode_t mode) const {
  std::filesystem::path full = parent_path_ / name_;
  if (!missing_.empty()) fail("opening", full, ENOENT);
  Fd f(::openat(parent_.get(), name_.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!f) fail("opening", full, errno);
  return f;
}

}  // namespace j8::daemon::security

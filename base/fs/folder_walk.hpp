// An absolute path opened from "/" one folder at a time with O_NOFOLLOW, so
// a link swapped into the path after it was checked makes the walk fail
// (ELOOP or ENOTDIR) instead of leading somewhere the check never saw.
// Callers check the path's text first, then keep the descriptors, never the
// path, for the rest of their work.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/fs/fd.hpp"

namespace j8::fs {

class FolderWalk {
 public:
  // Opens every folder above the last component of `path` (absolute and
  // lexically normal), stopping at the first that does not exist. Throws
  // std::system_error "opening <folder>" for any other failure. Blocking.
  static FolderWalk open(const std::filesystem::path& path);

  // The last component ("." for "/").
  const std::string& name() const { return name_; }
  // Whether every folder above the last component exists.
  bool parent_exists() const { return missing_.empty(); }
  // The open parent folder; -1 while parent_exists() is false.
  int parent_fd() const { return missing_.empty() ? parent_.get() : -1; }
  const std::filesystem::path& parent_path() const { return parent_path_; }

  // openat(parent, name, flags | O_NOFOLLOW | O_CLOEXEC, mode). Throws
  // std::system_error "opening <path>" (ELOOP when the last component is a
  // link, ENOENT while a folder above it is missing).
  Fd open_file(int flags, mode_t mode = 0666) const;

 private:
  std::string name_;
  Fd parent_;                          // the deepest existing folder, open
  std::filesystem::path parent_path_;  // its path
  std::vector<std::string> missing_;   // folders below it still to be made, nearest first
};

}  // namespace j8::fs

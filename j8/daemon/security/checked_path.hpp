// A path checked against the protected places and then opened as checked.
// The path is made canonical once (for a write only its folder: the last
// name is where the file lands, link or not); that canonical form is what
// the check sees, and it is then walked from "/" one component at a time with
// O_NOFOLLOW, so a link swapped into the path after the check makes the
// open fail instead of leading somewhere the check never saw. Handlers keep
// the descriptors, never the path, for the rest of their work.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "j8/daemon/security/protected_checks.hpp"
#include "j8/daemon/security/protected_paths.hpp"
#include "base/fs/fd.hpp"
#include "base/fs/folder_walk.hpp"

namespace j8::daemon::security {

using Fd = j8::fs::Fd;

enum class CheckedUse : std::uint8_t { read, write, tree_write };

class CheckedPath {
 public:
  // Canonicalises `path`, checks the canonical form for `use` unless
  // `exempt`, and opens the folder that holds its last component (or as
  // much of it as exists). Throws ProtectedPathError when refused (for
  // writes only a protected verdict refuses; a runs-code verdict is left to
  // the caller in verdict()), std::system_error "opening <folder>" when the
  // walk fails: ELOOP or ENOTDIR when a component is no longer the folder
  // the check saw. Blocking.
  static CheckedPath open(const ProtectedPaths& list, bool exempt, const std::filesystem::path& path, CheckedUse use);

  const std::filesystem::path& canonical() const { return canonical_; }
  WriteVerdict verdict() const { return verdict_; }
  // The last component ("." for "/").
  const std::string& name() const { return walk_.name(); }
  // Whether every folder above the last component exists.
  bool parent_exists() const { return walk_.parent_exists(); }

  // Creates the folders that did not exist (each opened again without
  // following links). Throws std::system_error "creating <folder>".
  void create_missing_folders(mode_t mode = 0755) { walk_.create_missing_folders(mode); }
  // The open parent folder; -1 while parent_exists() is false.
  int parent_fd() const { return walk_.parent_fd(); }
  // openat(parent, name, flags | O_NOFOLLOW | O_CLOEXEC, mode). Throws
  // std::system_error "opening <path>" (ELOOP when the last component is a
  // link).
  Fd open_file(int flags, mode_t mode = 0666) const { return walk_.open_file(flags, mode); }

 private:
  std::filesystem::path canonical_;
  WriteVerdict verdict_;
  j8::fs::FolderWalk walk_;
};

}  // namespace j8::daemon::security

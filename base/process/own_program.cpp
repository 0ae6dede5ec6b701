/*
 * Asks the kernel for the path of the running executable once and gives later callers the same
 * path or the same failure.
 */
#include "base/process/own_program.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include "base/error/error.hpp"

namespace j8::process {
namespace {

namespace stdfs = std::filesystem;

struct Resolved {
  std::optional<stdfs::path> path;
  std::string problem;
};

Resolved resolve() {
  std::error_code ec;
  stdfs::path p = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec || p.empty()) return {std::nullopt, "cannot determine the path of this program"};
  struct stat self {}, named {};
  const bool same_file = ::stat("/proc/self/exe", &self) == 0 && ::stat(p.c_str(), &named) == 0 &&
                         self.st_dev == named.st_dev && self.st_ino == named.st_ino;
  // A file may really bear the mark in its name, so the name counts as removed only when it does
  // not lead to the running program's device and inode.
  if (names_removed_file(p) && !same_file) {
    return {std::nullopt, "the file this program was started from (" + p.string() + ") was removed"};
  }
  auto c = stdfs::weakly_canonical(p, ec);
  // When the path cannot be made canonical, the link's own text serves.
  return {ec ? p : c, {}};
}

}  // namespace

bool names_removed_file(const stdfs::path& p) { return p.string().ends_with(kDeletedMark); }

stdfs::path own_program() {
  static const Resolved r = resolve();
  if (!r.path) throw j8::Error(r.problem);
  return *r.path;
}

}  // namespace j8::process

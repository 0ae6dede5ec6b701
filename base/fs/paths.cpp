/*
 * Finds where files and folders really are, through the kernel's /proc link for an open descriptor
 * or by canonicalising a folder name.
 */
#include "base/fs/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/error/error.hpp"
#include "base/fs/fd.hpp"

namespace j8::fs {

std::filesystem::path final_path_of_handle(int fd) {
  const std::filesystem::path link = "/proc/self/fd/" + std::to_string(fd);
  // Reading this one link is enough: the kernel keeps the opened object's resolved path there.
  return std::filesystem::read_symlink(link);
}

std::filesystem::path final_path(const std::filesystem::path& path) {
  // O_PATH: nothing is read, so neither a FIFO nor a device can block the open.
  const Fd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!fd) {
    throw std::filesystem::filesystem_error("cannot open", path, std::error_code(errno, std::generic_category()));
  }
  // The /proc entry exists only while the descriptor is open, so the query must finish before fd
  // goes out of scope.
  return final_path_of_handle(fd.get());
}

std::filesystem::path resolve_working_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  auto resolved = std::filesystem::canonical(folder, ec);
  if (ec) throw io_error_to_api_error(fmt::format("cannot resolve {}", folder.string()), ec);
  return resolved;
}

}  // namespace j8::fs

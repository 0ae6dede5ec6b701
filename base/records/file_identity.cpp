/*
 * Turns stat results into a comparable file identity. Both overloads share one conversion, so a
 * path and a descriptor of the same unchanged file give equal values.
 */
#include "base/records/file_identity.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace j8::records {

namespace {
FileIdentity from_stat(const struct stat& st) {
  FileIdentity id;
  id.dev = static_cast<std::uint64_t>(st.st_dev);
  id.ino = static_cast<std::uint64_t>(st.st_ino);
  id.size = static_cast<std::uint64_t>(st.st_size);
  // Widening before the multiplication keeps the product in 128 bits. Half a second before 1970 is
  // tv_sec -1 and tv_nsec 500000000, so -500000000, stored as 0.
  __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  id.mtime_ns = ns < 0 ? 0 : ns;
  return id;
}
}  // namespace

FileIdentity file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "stat " + path.string());
  }
  return from_stat(st);
}

FileIdentity file_identity(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw std::system_error(errno, std::generic_category(), "fstat");
  return from_stat(st);
}

}  // namespace j8::records

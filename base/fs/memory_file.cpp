/*
 * Fills an anonymous memfd first and seals it afterwards, because F_SEAL_WRITE would make the
 * kernel refuse the writes.
 */
#include "base/fs/memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>

namespace j8::fs {

Fd sealed_memory_file(std::string_view bytes) {
  Fd fd(::memfd_create("j8-body", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd || write_all(fd.get(), bytes)) return Fd();
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) return Fd();
  return fd;
}

}  // namespace j8::fs

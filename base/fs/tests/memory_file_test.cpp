/*
 * Tests that a sealed memory file holds exactly the bytes given and that its content, size and
 * seals can no longer be changed through its descriptor.
 */
#include "base/fs/memory_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

std::string read_from_start(int fd) {
  // One MiB leaves room beyond the 70,003 bytes in use, so surplus bytes would show up too; a
  // failed read gives an empty string.
  std::string out(1 << 20, '\0');
  const ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return out;
}

// The file holds the bytes, and every way of changing them is refused: a
// sender that lent its pages to the kernel can count on them.
TEST(SealedMemoryFile, HoldsTheBytesAndRefusesEveryChange) {
  const std::string bytes = std::string(70'000, 'x') + "end";
  j8::fs::Fd fd = j8::fs::sealed_memory_file(bytes);
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_from_start(fd.get()), bytes);
  EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);

  struct Change {
    const char* what;
    int (*attempt)(int);
  };
  // Offset 70'003 is the first byte past the end. The last row adds no seal at all, yet a file
  // carrying F_SEAL_SEAL refuses even that with EPERM.
  const Change changes[] = {
      {"write", [](int f) { return static_cast<int>(::pwrite(f, "y", 1, 0)); }},
      {"append", [](int f) { return static_cast<int>(::pwrite(f, "y", 1, 70'003)); }},
      {"shrink", [](int f) { return ::ftruncate(f, 10); }},
      {"grow", [](int f) { return ::ftruncate(f, 1 << 20); }},
      {"shared writable map",
       [](int f) { return ::mmap(nullptr, 4096, PROT_WRITE, MAP_SHARED, f, 0) == MAP_FAILED ? -1 : 0; }},
      {"unseal", [](int f) { return ::fcntl(f, F_ADD_SEALS, 0); }},
  };
  for (const auto& c : changes) {
    // Cleared so that an EPERM left by the row before cannot pass for this one.
    errno = 0;
    EXPECT_EQ(c.attempt(fd.get()), -1) << c.what;
    EXPECT_EQ(errno, EPERM) << c.what;
  }
  EXPECT_EQ(read_from_start(fd.get()), bytes);
}

TEST(SealedMemoryFile, EmptyBytesMakeAnEmptyFile) {
  j8::fs::Fd fd = j8::fs::sealed_memory_file("");
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_from_start(fd.get()), "");
}

}  // namespace

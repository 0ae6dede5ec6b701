#include "base/transfer/file_writes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace j8::transfer {
namespace {

std::string contents(int fd) {
  std::string out;
  char buf[1 << 16];
  for (off_t off = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, off);
    if (n <= 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
    off += n;
  }
}

// Data longer than one piece lands whole at its offset, and at the position
// for write_all; a bad descriptor is reported, not thrown.
TEST(FileWrites, PiecesLandWholeAndFailuresAreReported) {
  char name[] = "/tmp/j8-file-writes-XXXXXX";
  int fd = ::mkstemp(name);
  ASSERT_GE(fd, 0);
  ::unlink(name);
  std::vector<std::uint8_t> data(kWritePiece * 2 + 777);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  EXPECT_FALSE(write_all_at(fd, 5, data));
  std::string got = contents(fd);
  ASSERT_EQ(got.size(), data.size() + 5);
  EXPECT_EQ(got.substr(0, 5), std::string(5, '\0'));
  EXPECT_EQ(got.substr(5), std::string(data.begin(), data.end()));
  ASSERT_EQ(::lseek(fd, 0, SEEK_END), static_cast<off_t>(data.size() + 5));
  EXPECT_FALSE(write_all(fd, data));
  EXPECT_EQ(contents(fd).substr(data.size() + 5), std::string(data.begin(), data.end()));
  ::close(fd);
  EXPECT_EQ(write_all_at(fd, 0, data), std::errc::bad_file_descriptor);
  EXPECT_EQ(write_all(-1, data), std::errc::bad_file_descriptor);
}

// The source's bits where known, else 0666, less whatever umask the process
// has now; set-id and sticky bits never pass.
TEST(FileWrites, ReceivedFileModeIsTheSourcesLessTheUmask) {
  struct Case {
    mode_t umask;
    std::optional<std::uint32_t> source;
    std::uint32_t want;
  } cases[] = {
      {022, std::nullopt, 0644}, {077, std::nullopt, 0600}, {027, std::nullopt, 0640}, {0, std::nullopt, 0666},
      {022, 0755, 0755},         {022, 0600, 0600},         {027, 0777, 0750},         {022, 04755, 0755},
      {0, 01777, 0777},          {077, 0644, 0600},
  };
  mode_t old = ::umask(0);
  for (const auto& c : cases) {
    ::umask(c.umask);
    EXPECT_EQ(process_umask(), c.umask);
    EXPECT_EQ(received_file_mode(c.source), c.want) << std::oct << c.umask << " " << c.source.value_or(0);
  }
  ::umask(old);
}

}  // namespace
}  // namespace j8::transfer

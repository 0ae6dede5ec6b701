/*
 * Tests how a real location is found from an open descriptor, from a path and for a working
 * folder. Each test builds a real folder with a link to it in a TempDir and expects the link to be
 * gone from the result. A closed descriptor or a missing path must raise an error.
 */
#include "base/fs/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"

namespace fs = std::filesystem;
using j8::fs::test::TempDir;

namespace {

TEST(Paths, FinalPathOfHandleResolvesLinks) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  j8::fs::test::write_file(dir.path() / "real" / "f", "x");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const int fd = ::open((dir.path() / "link" / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  // canonical() is applied to the expected side because the temporary folder may itself lie below
  // a link.
  EXPECT_EQ(j8::fs::final_path_of_handle(fd), fs::canonical(dir.path()) / "real" / "f");
  ::close(fd);
  // The number no longer names an open file, so there is nothing to resolve.
  EXPECT_THROW(j8::fs::final_path_of_handle(fd), fs::filesystem_error);
}

TEST(Paths, FinalPathFollowsLinksAndCreatesNothing) {
  TempDir dir;
  const fs::path real = fs::canonical(dir.path()) / "real";
  fs::create_directory(real);
  j8::fs::test::write_file(real / "f", "x");
  fs::create_directory_symlink(real, dir.path() / "link");
  EXPECT_EQ(j8::fs::final_path(dir.path() / "link"), real);
  EXPECT_EQ(j8::fs::final_path(dir.path() / "link" / "f"), real / "f");
  try {
    j8::fs::final_path(dir.path() / "missing");
    ADD_FAILURE() << "no error";
  } catch (const fs::filesystem_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
  }
  EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(Paths, ResolveWorkingFolder) {
  TempDir dir;
  const fs::path real = fs::canonical(dir.path()) / "project";
  fs::create_directory(real);
  fs::create_directory_symlink(real, dir.path() / "link");
  EXPECT_EQ(j8::fs::resolve_working_folder(dir.path() / "link"), real);
  // The link leads to project, .. to its parent, and project back to the same folder.
  EXPECT_EQ(j8::fs::resolve_working_folder(dir.path() / "link" / ".." / "project"), real);

  const fs::path missing = dir.path() / "missing";
  try {
    j8::fs::resolve_working_folder(missing);
    FAIL() << "no error";
  } catch (const j8::ApiError& e) {
    EXPECT_EQ(e.kind(), j8::ApiErrorKind::NotFound);
    // The message shows the path as the caller gave it.
    EXPECT_EQ(e.display(), "cannot resolve " + missing.string() + ": No such file or directory (os error 2)");
  }
}

}  // namespace

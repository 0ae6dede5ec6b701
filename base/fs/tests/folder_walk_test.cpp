#include "base/fs/folder_walk.hpp"

#include <fcntl.h>
#include <stdlib.h>

#include <fstream>
#include <gtest/gtest.h>
#include <system_error>

#include "base/fs/tests/temp_dir.hpp"

namespace j8::fs {
namespace {

class FolderWalkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::canonical(dir_.path());
    std::filesystem::create_directories(root_ / "real/inner");
    std::ofstream(root_ / "real/inner/file") << "data";
    std::filesystem::create_directory_symlink(root_ / "real", root_ / "linked");
    std::filesystem::create_symlink(root_ / "real/inner/file", root_ / "real/inner/file-link");
  }
  j8::fs::test::TempDir dir_;
  std::filesystem::path root_;
};

// Every component is opened without following: a link anywhere fails the
// walk or the open instead of being followed.
TEST_F(FolderWalkTest, Table) {
  struct Case {
    std::string rel;
    int error;  // 0: the file opens
  } cases[] = {
      {"real/inner/file", 0},
      {"linked/inner/file", ENOTDIR},
      {"real/inner/file-link", ELOOP},
      {"real/missing/file", ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    int got = 0;
    try {
      auto w = FolderWalk::open(root_ / c.rel);
      Fd f = w.open_file(O_RDONLY);
      EXPECT_TRUE(f);
    } catch (const std::system_error& e) {
      got = e.code().value();
    }
    // A link where a folder should be reads as "not a folder" or as a loop.
    if (c.error == ENOTDIR) {
      EXPECT_TRUE(got == ENOTDIR || got == ELOOP) << got;
    } else {
      EXPECT_EQ(got, c.error);
    }
  }
}

}  // namespace
}  // namespace j8::fs

#include "base/fs/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"

namespace fs = std::filesystem;
using j8::fs::test::TempDir;

namespace {

TEST(Paths, SimplifyVerbatimPath) {
  const std::string long_path = "\\\\?\\C:\\" + std::string(200, 'a') + "\\" + std::string(52, 'b');  // 260 units
  const std::string too_long_path = long_path + "c";
  std::string astral_path = "\\\\?\\C:\\";  // U+1F600 is two UTF-16 units, U+00E9 one
  for (int i = 0; i < 126; ++i) astral_path += "\xF0\x9F\x98\x80";
  astral_path += "\xC3\xA9";  // 260 units
  const std::string too_long_astral_path = astral_path + "\xC3\xA9";
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {R"(\\?\C:\work\notes)", R"(C:\work\notes)"},
      {R"(\\?\d:\)", R"(d:\)"},
      {R"(\\?\C:\work\notes.txt)", R"(C:\work\notes.txt)"},
      {R"(\\?\C:\work\.gitignore)", R"(C:\work\.gitignore)"},
      {R"(\\?\C:\work\con.txt)", R"(\\?\C:\work\con.txt)"},
      {R"(\\?\C:\work\CON)", R"(\\?\C:\work\CON)"},
      {R"(\\?\C:\work\Lpt9.log.txt)", R"(C:\work\Lpt9.log.txt)"},  // stem "Lpt9.log"
      {R"(\\?\C:\work\lpt9 .txt)", R"(\\?\C:\work\lpt9 .txt)"},
      {R"(\\?\C:\work\com0)", R"(C:\work\com0)"},
      {R"(\\?\C:\work\console)", R"(C:\work\console)"},
      {R"(\\?\C:\work\name.)", R"(\\?\C:\work\name.)"},
      {R"(\\?\C:\work\name )", R"(\\?\C:\work\name )"},
      {R"(\\?\C:\work\.\x)", R"(\\?\C:\work\.\x)"},
      {R"(\\?\C:\work\..\x)", R"(\\?\C:\work\..\x)"},
      {R"(\\?\C:\work\a?b)", R"(\\?\C:\work\a?b)"},
      {R"(\\?\C:\work\a/b)", R"(\\?\C:\work\a/b)"},
      {"\\\\?\\C:\\work\\a\x01", "\\\\?\\C:\\work\\a\x01"},
      {"\\\\?\\C:\\work\\\xff", "\\\\?\\C:\\work\\\xff"},  // not valid UTF-8
      {long_path, long_path.substr(4)},
      {too_long_path, too_long_path},
      {astral_path, astral_path.substr(4)},
      {too_long_astral_path, too_long_astral_path},
      {R"(\\?\UNC\server\share)", R"(\\?\UNC\server\share)"},
      {R"(\\?\C:work)", R"(\\?\C:work)"},
      {R"(\\?\Volume{1234}\x)", R"(\\?\Volume{1234}\x)"},
      {R"(C:\work)", R"(C:\work)"},
      {"/home/me/work", "/home/me/work"},
  };
  for (const auto& c : cases) EXPECT_EQ(j8::fs::simplify_verbatim_path(c.in), c.out) << c.in;
}

TEST(Paths, FinalPathOfHandleResolvesLinks) {
  TempDir dir;
  fs::create_directory(dir.path() / "real");
  j8::fs::test::write_file(dir.path() / "real" / "f", "x");
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  const int fd = ::open((dir.path() / "link" / "f").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(j8::fs::final_path_of_handle(fd), fs::canonical(dir.path()) / "real" / "f");
  ::close(fd);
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
  EXPECT_EQ(j8::fs::resolve_working_folder(dir.path() / "link" / ".." / "project"), real);

  const fs::path missing = dir.path() / "missing";
  try {
    j8::fs::resolve_working_folder(missing);
    FAIL() << "no error";
  } catch (const j8::ApiError& e) {
    EXPECT_EQ(e.kind(), j8::ApiErrorKind::NotFound);
    EXPECT_EQ(e.display(), "cannot resolve " + missing.string() + ": No such file or directory (os error 2)");
  }
}

}  // namespace

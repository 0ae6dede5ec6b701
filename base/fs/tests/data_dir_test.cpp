/*
 * Checks where the J8 data folder is looked for and when it may be used. The lookup test walks the
 * order XDG_CONFIG_HOME, HOME, password entry and expects nothing to be created. The other tests
 * expect either a folder with mode 0700 or an error that gives the cause. Folders that get created
 * lie in a TempDir, reached by pointing XDG_CONFIG_HOME at it.
 */
#include "base/fs/data_dir.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"

namespace fs = std::filesystem;
using j8::fs::test::EnvVar;
using j8::fs::test::TempDir;

namespace {

TEST(DataDir, Resolution) {
  TempDir dir;
  const std::string xdg = (dir.path() / "xdg").string();
  const std::string home = (dir.path() / "home").string();
  const passwd* pw = ::getpwuid(::getuid());
  ASSERT_NE(pw, nullptr);
  struct Case {
    const char* xdg;
    const char* home;
    fs::path expected;
  };
  // The last two rows copy pw_dir into a path here, before data_dir() runs, because a later
  // getpwuid call may overwrite the record pw points to. An empty variable counts as unset: the
  // third row falls back to HOME, the last one to the password entry.
  const Case cases[] = {
      {xdg.c_str(), home.c_str(), fs::path(xdg) / "J8"},
      {nullptr, home.c_str(), fs::path(home) / ".config" / "J8"},
      {"", home.c_str(), fs::path(home) / ".config" / "J8"},
      {"relative/config", home.c_str(), fs::path(home) / ".config" / "J8"},  // not absolute: ignored
      {nullptr, nullptr, fs::path(pw->pw_dir) / ".config" / "J8"},
      {nullptr, "", fs::path(pw->pw_dir) / ".config" / "J8"},
  };
  for (const auto& c : cases) {
    EnvVar x("XDG_CONFIG_HOME", c.xdg);
    EnvVar h("HOME", c.home);
    EXPECT_EQ(j8::fs::data_dir(), c.expected) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
  EXPECT_FALSE(fs::exists(fs::path(xdg)));  // nothing created
}

TEST(DataDir, EnsureCreatesItPrivate) {
  TempDir dir;
  EnvVar x("XDG_CONFIG_HOME", dir.path().c_str());
  EXPECT_EQ(j8::fs::ensure_data_dir(), dir.path() / "J8");
  // lstat does not follow a link, so S_ISDIR below holds only for a real folder at that path.
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() / "J8").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing folder that others could write to is restricted again.
  ::chmod((dir.path() / "J8").c_str(), 0777);
  EXPECT_EQ(j8::fs::ensure_data_dir(), dir.path() / "J8");
  ASSERT_EQ(::lstat((dir.path() / "J8").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DataDir, RefusedFolders) {
  struct Case {
    const char* name;
    std::function<bool(const fs::path& data)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"symbolic link",
       [](const fs::path& data) {
         fs::create_directory(data.parent_path() / "elsewhere");
         fs::create_directory_symlink(data.parent_path() / "elsewhere", data);
         return true;
       },
       "it is a symbolic link"},
      {"another account's",
       [](const fs::path& data) {
         fs::create_directory(data);
         // Giving a folder away needs root; without it, or when chown fails, false makes the loop
         // skip the row.
         return ::geteuid() == 0 && ::chown(data.c_str(), 4242, 4242) == 0;
       },
       "it belongs to another account"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    EnvVar x("XDG_CONFIG_HOME", dir.path().c_str());
    const fs::path data = dir.path() / "J8";
    if (!c.make(data)) {
      std::cout << "skipped: " << c.name << " (needs root)\n";
      continue;
    }
    try {
      j8::fs::ensure_data_dir();
      ADD_FAILURE() << c.name << ": no error";
    } catch (const j8::Error& e) {
      EXPECT_EQ(std::string(e.what()), "refusing to use the J8 data directory " + data.string() + ": " + c.reason)
          << c.name;
    }
  }
}

// An account without a password entry, HOME or XDG_CONFIG_HOME has no data
// directory. Run in a child that drops to such an account.
TEST(DataDir, UnknownHome) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an account without a password entry";
  // Dropping root cannot be undone, so it happens in a child; the path, the error text or the
  // setup failure comes back as a string to compare.
  const std::string result = j8::fs::test::text_from_child([]() -> std::string {
    ::unsetenv("HOME");
    ::unsetenv("XDG_CONFIG_HOME");
    // The group goes first: once setuid has given up root, setgid to a foreign group would be
    // refused.
    if (::setgid(54321) != 0 || ::setuid(54321) != 0) return "setuid failed";
    try {
      return j8::fs::data_dir().string();
    } catch (const j8::Error& e) {
      return e.what();
    }
  });
  EXPECT_EQ(result, "could not determine the user data directory");
}

}  // namespace

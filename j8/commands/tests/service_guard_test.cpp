#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "j8/commands/machine_commands.hpp"

namespace {

namespace stdfs = std::filesystem;

TEST(ServiceGuards, StagingOwner) {
  struct Case {
    const char* sid;
    bool accepted;
  } cases[] = {{"S-1-5-18", true}, {"S-1-5-32-544", true}, {"S-1-5-32-5441", false}, {"S-1-5-21-1-2-3-1001", false},
               {"", false}, {"s-1-5-18", false}};
  for (const auto& c : cases) {
    auto r = j8::commands::staging_owner_refusal("C:\\ProgramData\\J8\\tmp-x", c.sid);
    EXPECT_EQ(!r.has_value(), c.accepted) << c.sid;
    if (r) {
      EXPECT_EQ(*r, std::string("refusing to stage the task definition: C:\\ProgramData\\J8\\tmp-x is owned by ") +
                        c.sid + ", not by SYSTEM or Administrators");
    }
  }
}

// Someone who can plant a link on the way to the unit folder, or write into
// it, gets the unit refused instead of written where they chose.
TEST(ServiceGuards, UnitFolder) {
  auto base = stdfs::path(::testing::TempDir()) / ("unit_guard_" + std::to_string(::getpid()));
  stdfs::remove_all(base);
  stdfs::create_directories(base / "elsewhere");
  struct Case {
    const char* name;
    void (*make)(const stdfs::path&);
    bool refused;
  } cases[] = {
      {"real", [](const stdfs::path& c) { stdfs::create_directories(c / "systemd/user"); }, false},
      {"linked systemd",
       [](const stdfs::path& c) {
         stdfs::create_directories(c.parent_path() / "elsewhere/linked/user");
         stdfs::create_directories(c);
         stdfs::create_directory_symlink(c.parent_path() / "elsewhere/linked", c / "systemd");
       },
       true},
      {"linked user",
       [](const stdfs::path& c) {
         stdfs::create_directories(c / "systemd");
         stdfs::create_directory_symlink(c.parent_path() / "elsewhere", c / "systemd/user");
       },
       true},
      {"group writable",
       [](const stdfs::path& c) {
         stdfs::create_directories(c / "systemd/user");
         stdfs::permissions(c / "systemd/user", stdfs::perms::group_write, stdfs::perm_options::add);
       },
       true},
      {"other writable",
       [](const stdfs::path& c) {
         stdfs::create_directories(c / "systemd/user");
         stdfs::permissions(c / "systemd/user", stdfs::perms::others_write, stdfs::perm_options::add);
       },
       true},
      {"world writable",
       [](const stdfs::path& c) {
         stdfs::create_directories(c / "systemd/user");
         stdfs::permissions(c / "systemd/user", stdfs::perms::all);
       },
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto config = base / ("config" + std::to_string(n++));
    c.make(config);
    auto folder = config / "systemd/user";
    auto depth = static_cast<std::size_t>(std::distance(folder.begin(), folder.end())) - 2;
    EXPECT_EQ(j8::commands::unit_folder_refusal(folder, depth).has_value(), c.refused) << c.name;
  }
  stdfs::remove_all(base);
}

}  // namespace

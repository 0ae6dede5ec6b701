#include <gtest/gtest.h>

#include <fstream>

#include "base/fs/tests/temp_dir.hpp"
#include "j8/commands/uninstall.hpp"

namespace j8::commands::uninstall {
namespace {

// The run_command lambda holds `this`, so a copied Fixture would still add its lines to the first
// one's `ran`. daemon_pid and stop_daemon stay unset, which step_present reads as no daemon
// running.
struct Fixture {
  fs::test::TempDir dir;
  Context c;
  std::vector<std::string> ran;
  System sys;
  Fixture() {
    c.home = dir.path() / "home";
    c.config_dir = c.home / ".config";
    c.data_dir = c.config_dir / "J8";
    c.root = dir.path() / "root";
    sys.run_command = [this](const std::string& p, const std::vector<std::string>& a) -> std::optional<int> {
      std::string line = p;
      for (const auto& x : a) line += " " + x;
      ran.push_back(line);
      return 0;
    };
    sys.is_signed_in = [](const stdfs::path&) { return false; };
    sys.sign_out = [](const stdfs::path&) { return std::pair{SignOutResult::no_account, std::string()}; };
    sys.delete_keystore_item = [](const std::string&, const std::string&) { return std::nullopt; };
  }
};

TEST(Uninstall, PathSafetyRules) {
  Fixture f;
  struct Case {
    stdfs::path path;
    std::optional<std::string> reason;
  };
  // path_refusal returns at its first failing rule, so each path here passes the rules before the
  // one it is meant to hit. The data folder is named "J8" in capitals, which also covers the
  // lowercase name match.
  for (const auto& k : std::vector<Case>{{"", "the path is empty"},
                                         {"rel/j8", "the path is not absolute"},
                                         {f.c.home / ".." / "j8", "the path contains . or .."},
                                         {"/j8", "the path is too close to the top of the disk"},
                                         {f.c.home, "it is the home folder or one of its parents"},
                                         {f.c.home / "data", "its name does not mention j8"},
                                         {"/opt/other/j8", "it is not under a folder J8 writes to"},
                                         {f.c.data_dir, std::nullopt},
                                         {f.c.home / ".j8", std::nullopt},
                                         {f.c.root / "usr/share/polkit-1/actions/ded.i8.confirm.policy",
                                          "its name does not mention j8"},
                                         {f.c.root / "usr/share/polkit-1/actions/vid.a8.r8o.confirm-presence.policy",
                                          std::nullopt}}) {
    EXPECT_EQ(path_refusal(k.path, f.c), k.reason) << k.path;
  }
}

TEST(Uninstall, APlainRunSkipsRootsStepsAndARootRunDoesOnlyThem) {
  Fixture f;
  stdfs::create_directories(f.c.root / "etc/udev/rules.d");
  std::ofstream(f.c.root / "etc/udev/rules.d/60-j8-stream.rules") << "x";
  stdfs::create_directories(f.c.data_dir);
  std::vector<std::string> lines;
  auto out = run_plan(f.c, build_plan(f.c, false, false), f.sys, [&](const std::string& l) { lines.push_back(l); });
  std::string all;
  for (const auto& l : lines) all += l;
  EXPECT_NE(all.find("  skipped   remove " + (f.c.root / "etc/udev/rules.d/60-j8-stream.rules").string() +
                     ": needs an administrator\n"),
            std::string::npos)
      << all;
  EXPECT_NE(all.find("  done      remove J8's data directory\n"), std::string::npos) << all;
  EXPECT_TRUE(stdfs::exists(f.c.root / "etc/udev/rules.d/60-j8-stream.rules"));

  // elevated without own_account is the root run made for another user: build_plan then keeps the
  // nftables step and the three files below root, four in all.
  f.c.elevated = true;
  auto admin = build_plan(f.c, false, false);
  ASSERT_EQ(admin.size(), 4u);
  for (const auto& s : admin) EXPECT_TRUE(s.needs_admin) << s.label;
  run_plan(f.c, admin, f.sys, [](const std::string&) {});
  EXPECT_FALSE(stdfs::exists(f.c.root / "etc/udev/rules.d/60-j8-stream.rules"));
}

TEST(Uninstall, FilesOnlyRunsNoProgramAndKeepDataLeavesTheKeystore) {
  Fixture f;
  for (const auto& s : plan_steps(f.c, false, true)) {
    // Run is qualified because a test body is a member of a class derived from testing::Test,
    // which has a Run of its own that would be found first.
    EXPECT_FALSE(std::holds_alternative<uninstall::Run>(s.action)) << s.label;
    EXPECT_FALSE(std::holds_alternative<SignOut>(s.action)) << s.label;
    EXPECT_FALSE(std::holds_alternative<DeleteKeystoreItem>(s.action)) << s.label;
  }
  for (const auto& s : plan_steps(f.c, true, false)) {
    EXPECT_FALSE(std::holds_alternative<DeleteKeystoreItem>(s.action)) << s.label;
  }
  // Of the four ids, "a b" has a space, the third is 65 characters against a limit of 64, and 3 is
  // not a string, so "work" alone is left.
  EXPECT_EQ(agent_account_ids(R"({"accounts":[{"id":"work"},{"id":"a b"},{"id":")" + std::string(65, 'x') +
                              R"("},{"id":3}]})"),
            std::vector<std::string>{"work"});
}

}  // namespace
}  // namespace j8::commands::uninstall

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

#include "base/fs/tests/temp_dir.hpp"
#include "j8/cli/shared/selection.hpp"

namespace j8::cli {
namespace {

namespace fs = std::filesystem;

TEST(Selection, KeepIfFile) {
  j8::fs::test::TempDir temp;
  const fs::path& dir = temp.path();
  std::ofstream(dir / "file") << "x";
  fs::create_directory(dir / "sub");
  fs::create_symlink(dir / "file", dir / "to-file");
  fs::create_symlink(dir / "gone", dir / "dangling");
  fs::create_symlink(dir / "sub", dir / "to-dir");
  EXPECT_EQ(keep_if_file(dir / "file"), dir / "file");
  EXPECT_EQ(keep_if_file(dir / "to-file"), dir / "to-file");
  EXPECT_FALSE(keep_if_file(dir / "sub"));
  EXPECT_FALSE(keep_if_file(dir / "dangling"));
  EXPECT_FALSE(keep_if_file(dir / "to-dir"));
  EXPECT_FALSE(keep_if_file(dir / "missing"));
}

TEST(Selection, UnlistedDirsAndWindows) {
  std::set<std::string> none;
  std::set<std::string> listed{"a/b"};
  EXPECT_TRUE(is_unlisted_dir("dir", "a", none));
  EXPECT_FALSE(is_unlisted_dir("Dir", "a", none));
  EXPECT_FALSE(is_unlisted_dir("file", "a", none));
  EXPECT_FALSE(is_unlisted_dir("dir", "a/b", listed));
  EXPECT_TRUE(is_unlisted_dir("dir", "a/b/", listed));

  struct W {
    std::string id;
    int used;
  };
  std::vector<W> earlier{{"five_hour", 1}, {"week", 2}, {"five_hour", 3}};
  EXPECT_EQ(previous_window(W{"five_hour", 9}, earlier)->used, 1);
  EXPECT_FALSE(previous_window(W{"Week", 9}, earlier));
}

TEST(Selection, AccountBelongsTo) {
  using R = std::optional<records::Label>;
  R acme_ws = records::Label{"ACME", std::nullopt};
  EXPECT_TRUE(account_belongs_to(std::nullopt, acme_ws, std::nullopt, "  Acme \t"));
  EXPECT_FALSE(account_belongs_to(std::nullopt, std::nullopt, records::Label{" acme", std::nullopt}, "acme"));
  EXPECT_TRUE(account_belongs_to(records::Label{std::nullopt, "ORG-1"}, std::nullopt, std::nullopt, "org-1"));
  EXPECT_TRUE(account_belongs_to(records::Label{"", std::nullopt}, std::nullopt, std::nullopt, "   "));
  EXPECT_FALSE(account_belongs_to(std::nullopt, std::nullopt, std::nullopt, ""));
  EXPECT_TRUE(account_belongs_to(records::Label{"ÄRGER GMBH", std::nullopt}, std::nullopt, std::nullopt, "ärger gmbh"));
  EXPECT_EQ(unicode_lower("ÉCOLE Σ"), "école σ");
}

}  // namespace
}  // namespace j8::cli

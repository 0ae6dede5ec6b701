// Folder archives against GNU tar, the peer both ends of a copy must agree
// with: what the module writes, tar unpacks byte for byte; what tar writes
// in its GNU and pax forms, the module reads, long names and links included.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "base/transfer/archive.hpp"

namespace j8::transfer {
namespace {

namespace fs = std::filesystem;
using j8::fs::test::read_file;
using j8::fs::test::TempDir;
using j8::fs::test::write_file;

process::CaptureResult run(const std::vector<std::string>& argv) { return process::run_capture(argv); }

std::time_t mtime_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mtim.tv_sec;
}

// A tree with what tar's forms differ on: names past 100 bytes (one part and
// several), a path past 255, a link target past 100, a hard link, an empty
// file, a name in UTF-8 and files larger than a block.
struct Tree {
  std::string long_name = std::string(150, 'n');
  std::string deep = std::string(120, 'd') + "/" + std::string(120, 'e') + "/" + std::string(40, 'f');
  std::string long_target = std::string(130, 't');

  explicit Tree(const fs::path& src) {
    fs::create_directories(src / "a" / "b");
    fs::create_directories((src / deep).parent_path());
    write_file(src / "a" / "b" / "f.txt", "hello");
    write_file(src / long_name, "long");
    write_file(src / deep, std::string(5000, 'x'));
    write_file(src / "empty", "");
    write_file(src / "\xc3\xa9t\xc3\xa9", "summer");
    fs::create_symlink("a/b/f.txt", src / "link");
    fs::create_symlink(long_target, src / "far-link");
    fs::create_hard_link(src / "a" / "b" / "f.txt", src / "z-hard");
    // Times set to whole seconds in the past: a member's time is kept.
    for (const auto& e : fs::recursive_directory_iterator(src)) {
      if (e.is_symlink()) continue;
      struct timespec t[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
      ::utimensat(AT_FDCWD, e.path().c_str(), t, AT_SYMLINK_NOFOLLOW);
    }
  }
};

TEST(Archive, WhatWeWriteGnuTarUnpacks) {
  TempDir t;
  Tree tree(t.path() / "src");
  FolderListing w = walk_folder(t.path() / "src", 1000, {});
  EXPECT_EQ(w.skipped, 0u);
  std::string tar = write_bundle(t.path() / "src", w.entries);
  EXPECT_EQ(tar.size() % 512, 0u);
  write_file(t.path() / "out.tar", tar);
  fs::create_directories(t.path() / "out");
  auto x = run({"tar", "-xf", (t.path() / "out.tar").string(), "-C", (t.path() / "out").string()});
  ASSERT_TRUE(x.status.success()) << x.err;
  // The hard link arrives as a second file with the same bytes; links keep
  // their targets; every file its bytes and its time.
  auto d = run({"diff", "-r", "--no-dereference", (t.path() / "src").string(), (t.path() / "out").string()});
  EXPECT_TRUE(d.status.success()) << d.out << d.err;
  EXPECT_EQ(fs::read_symlink(t.path() / "out" / "far-link"), tree.long_target);
  for (const std::string& name : {std::string("a/b/f.txt"), tree.long_name, tree.deep, std::string("empty")})
    EXPECT_EQ(mtime_of(t.path() / "out" / name), 1'600'000'000) << name;
  auto l = run({"tar", "-tf", (t.path() / "out.tar").string()});
  ASSERT_TRUE(l.status.success()) << l.err;
  EXPECT_NE(l.out.find(tree.deep + "\n"), std::string::npos) << l.out;
}

TEST(Archive, WhatGnuTarWritesWeRead) {
  for (std::string format : {"gnu", "pax"}) {
    SCOPED_TRACE(format);
    TempDir t;
    Tree tree(t.path() / "src");
    // Listed in walk order, so the hard link comes after the file it names.
    std::vector<std::string> argv = {"tar", "--format=" + format, "--no-recursion", "-cf",
                                     (t.path() / "in.tar").string(), "-C", (t.path() / "src").string()};
    for (const auto& e : walk_folder(t.path() / "src", 1000, {}).entries) argv.push_back(e.path);
    auto c = run(argv);
    ASSERT_TRUE(c.status.success()) << c.err;
    std::string tar = read_file(t.path() / "in.tar");

    std::map<std::string, std::pair<char, std::string>> members;
    scan_bundle(tar, [&](const TarMember& m) {
      std::string name = m.name;
      if (name.ends_with('/')) name.pop_back();
      members[name] = {m.type, m.link};
    });
    std::map<std::string, std::pair<char, std::string>> expected = {
        {"a", {'5', ""}},
        {"a/b", {'5', ""}},
        {"a/b/f.txt", {'0', ""}},
        {tree.long_name, {'0', ""}},
        {tree.deep.substr(0, 120), {'5', ""}},
        {tree.deep.substr(0, 241), {'5', ""}},
        {tree.deep, {'0', ""}},
        {"empty", {'0', ""}},
        {"\xc3\xa9t\xc3\xa9", {'0', ""}},
        {"link", {'2', "a/b/f.txt"}},
        {"far-link", {'2', tree.long_target}},
        {"z-hard", {'x', "a/b/f.txt"}},
    };
    EXPECT_EQ(members, expected);

    fs::create_directories(t.path() / "out");
    UnpackSummary s = extract_bundle(t.path() / "out", tar, {});
    EXPECT_EQ(s.files, 5u);
    EXPECT_EQ(s.dirs, 4u);
    EXPECT_EQ(s.skipped, 3u);  // two links and the hard link: never created
    EXPECT_EQ(s.bytes, 5u + 4u + 5000u + 6u);
    for (const std::string& name :
         {std::string("a/b/f.txt"), tree.long_name, tree.deep, std::string("empty"), std::string("\xc3\xa9t\xc3\xa9")}) {
      EXPECT_EQ(read_file(t.path() / "out" / name), read_file(t.path() / "src" / name)) << name;
      EXPECT_EQ(mtime_of(t.path() / "out" / name), 1'600'000'000) << name;
    }
    for (const char* never : {"link", "far-link", "z-hard"})
      EXPECT_FALSE(fs::exists(fs::symlink_status(t.path() / "out" / never))) << never;
  }
}

// A folder still to be walked holds only its parent open: a wide folder is
// walked whole with few descriptors to spare.
TEST(Archive, AWideFolderIsWalkedWithFewDescriptors) {
  TempDir t;
  constexpr int kFolders = 1500;
  for (int i = 0; i < kFolders; ++i) {
    fs::create_directories(t.path() / "wide" / std::to_string(i));
    write_file(t.path() / "wide" / std::to_string(i) / "f", "x");
  }
  std::string text = j8::fs::test::text_from_child([&] {
    struct rlimit few {64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return std::string("setrlimit failed");
    try {
      FolderListing w = walk_folder(t.path() / "wide", 10 * kFolders, {});
      return "entries=" + std::to_string(w.entries.size()) + " skipped=" + std::to_string(w.skipped);
    } catch (const std::exception& e) {
      return std::string(e.what());
    }
  });
  EXPECT_EQ(text, "entries=" + std::to_string(2 * kFolders) + " skipped=0");
}

}  // namespace
}  // namespace j8::transfer

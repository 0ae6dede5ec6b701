// Folder archives against GNU tar: bundles we write are read by tar, archives
// tar writes are unpacked by us, and no member name can make an unpacking
// write outside its folder.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "j8/copy/archive.hpp"
#include "j8/copy/errors.hpp"
#include "tests/support/test_files.hpp"

namespace j8::copy {
namespace {

namespace stdfs = std::filesystem;
using test_files::slurp;

std::vector<std::uint8_t> bytes_of(const stdfs::path& p) {
  std::string s = slurp(p);
  return {s.begin(), s.end()};
}

class Archive : public ::testing::Test {
 protected:
  process::CaptureResult sh(const std::string& script) { return process::run_capture({"/bin/sh", "-c", script}); }
  j8::fs::test::TempDir temp_;
  const stdfs::path dir_ = temp_.path();
};

TEST_F(Archive, WalkWriteAndTarAgree) {
  auto src = dir_ / "src";
  stdfs::create_directories(src / "a" / "b");
  std::string long_name(150, 'n');
  std::ofstream(src / "a" / "b" / "f.txt") << "hello";
  std::ofstream(src / "a-b") << "x";
  std::ofstream(src / long_name) << "long";
  stdfs::create_symlink("a/b/f.txt", src / "link");
  auto w = walk_folder(src, 100, {});
  std::vector<std::string> paths;
  for (auto& e : w.entries) paths.push_back(e.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"a", "a-b", "a/b", "a/b/f.txt", "link", long_name}));
  EXPECT_EQ(w.entries[4].kind, "symlink");
  EXPECT_EQ(*w.entries[4].target, "a/b/f.txt");
  EXPECT_FALSE(walk_folder(src, 6, {}).truncated);
  EXPECT_TRUE(walk_folder(src, 5, {}).truncated);

  std::vector<TreeEntry> files;
  for (auto& e : w.entries)
    if (e.kind != "symlink") files.push_back(e);
  auto bundle = write_bundle(src, files, {});
  std::ofstream(dir_ / "b.tar", std::ios::binary).write(reinterpret_cast<const char*>(bundle.data()), bundle.size());
  auto r = sh("cd " + dir_.string() + " && mkdir out && tar -xf b.tar -C out && tar -tf b.tar");
  ASSERT_TRUE(r.status.success()) << r.err;
  EXPECT_NE(r.out.find(long_name), std::string::npos);
  EXPECT_EQ(slurp(dir_ / "out" / "a" / "b" / "f.txt"), "hello");
  EXPECT_EQ(slurp(dir_ / "out" / long_name), "long");

  // And back: what GNU tar writes, we unpack.
  ASSERT_TRUE(sh("cd " + src.string() + " && tar --format=gnu -cf ../g.tar a a-b " + long_name).status.success());
  auto s = extract_bundle(dir_ / "back", bytes_of(dir_ / "g.tar"), {});
  EXPECT_EQ(s.files, 3u);
  EXPECT_EQ(slurp(dir_ / "back" / "a" / "b" / "f.txt"), "hello");
  auto d = sh("diff -r " + (dir_ / "back").string() + " " + (dir_ / "out").string());
  EXPECT_TRUE(d.status.success()) << d.out;

  // A folder where a file member goes is refused and keeps its contents; no
  // temporary file is left beside it.
  stdfs::create_directories(dir_ / "busy" / "a-b");
  std::ofstream(dir_ / "busy" / "a-b" / "kept") << "kept";
  try {
    extract_bundle(dir_ / "busy", bytes_of(dir_ / "g.tar"), {});
    ADD_FAILURE() << "replaced a folder";
  } catch (const ArchiveError& e) {
    EXPECT_EQ(std::string(e.what()), (dir_ / "busy" / "a-b").string() + " is a directory");
  }
  EXPECT_EQ(slurp(dir_ / "busy" / "a-b" / "kept"), "kept");
  for (const auto& e : stdfs::directory_iterator(dir_ / "busy"))
    EXPECT_FALSE(e.path().filename().string().starts_with(".j8put-")) << e.path();
}

TEST_F(Archive, EveryMemberNameIsCheckedBeforeAnythingIsWritten) {
  auto evil = dir_ / "evil";
  stdfs::create_directories(evil / "sub");
  std::ofstream(evil / "sub" / "ok.txt") << "fine";
  std::ofstream(dir_ / "outside.txt") << "outside";
  // Python's tarfile writes member names exactly as given.
  auto make_tar = [&](const std::string& first) {
    std::string py =
        "import io, tarfile, sys\n"
        "t = tarfile.open(sys.argv[1], 'w', format=tarfile.GNU_FORMAT)\n"
        "for name in sys.argv[2:]:\n"
        "    i = tarfile.TarInfo(name); d = b'data'; i.size = len(d); t.addfile(i, io.BytesIO(d))\n"
        "t.close()\n";
    auto r = process::run_capture({"/usr/bin/python3", "-c", py, (dir_ / "x.tar").string(), "sub/ok.txt", first});
    ASSERT_TRUE(r.status.success()) << r.err;
  };
  for (std::string bad : {(dir_ / "outside.txt").string(), std::string("../../outside.txt"), std::string("./"),
                          std::string("sub/../../outside.txt")}) {
    stdfs::remove_all(dir_ / "dest");
    make_tar(bad);
    try {
      extract_bundle(dir_ / "dest", bytes_of(dir_ / "x.tar"), {});
      ADD_FAILURE() << bad;
    } catch (const ArchiveError& e) {
      EXPECT_EQ(std::string(e.what()), "the archive contains an unsafe path: " + bad);
      EXPECT_EQ(e.kind(), std::errc::invalid_argument);
    }
    // The good member before the bad one was not written either.
    EXPECT_FALSE(stdfs::exists(dir_ / "dest" / "sub" / "ok.txt")) << bad;
    EXPECT_EQ(slurp(dir_ / "outside.txt"), "outside");
  }

  // Links, hard links and devices are never created; a link in the way of a
  // path is never followed.
  stdfs::create_symlink("/etc", evil / "l");
  ASSERT_TRUE(sh("cd " + dir_.string() + " && ln evil/sub/ok.txt evil/hard && mkfifo evil/fifo && tar -cf y.tar -C evil l hard fifo sub/ok.txt").status.success());
  auto s = extract_bundle(dir_ / "d2", bytes_of(dir_ / "y.tar"), {});
  EXPECT_EQ(s.skipped, 3u);  // the link, the fifo, and sub/ok.txt, which tar stored as a hard link to "hard"
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir_ / "d2" / "l")));
  EXPECT_FALSE(stdfs::exists(dir_ / "d2" / "fifo"));

  stdfs::create_directories(dir_ / "d3");
  stdfs::create_symlink(dir_, dir_ / "d3" / "sub");
  try {
    ASSERT_TRUE(sh("cd " + dir_.string() + " && tar -cf z.tar -C evil sub/ok.txt").status.success());
    extract_bundle(dir_ / "d3", bytes_of(dir_ / "z.tar"), {});
    ADD_FAILURE();
  } catch (const ArchiveError& e) {
    EXPECT_EQ(std::string(e.what()), "refusing to go through the symlink " + (dir_ / "d3" / "sub").string());
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "ok.txt"));

  // A refusal of the write check stops the unpacking before the first file.
  try {
    extract_bundle(dir_ / "d4", bytes_of(dir_ / "z.tar"), [](const stdfs::path& t) -> std::optional<std::string> {
      return t.filename() == "ok.txt" ? std::optional<std::string>("a protected file") : std::nullopt;
    });
    ADD_FAILURE();
  } catch (const ArchiveError& e) {
    EXPECT_EQ(e.kind(), std::errc::permission_denied);
  }
  EXPECT_FALSE(stdfs::exists(dir_ / "d4" / "sub"));
}

// Files are read straight into the bundle: empty ones, ones larger than a
// read and long names give members GNU tar unpacks byte for byte, whatever
// size the caller expected.
TEST_F(Archive, LocalBundlesHoldEveryFileWhole) {
  auto src = dir_ / "src";
  std::string long_name(130, 'l');
  stdfs::create_directories(src / "d");
  std::ofstream(src / "empty");
  std::string big(200'000, '\0');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 23);
  std::ofstream(src / "d" / "big", std::ios::binary) << big;
  std::ofstream(src / "d" / long_name) << "named";
  std::vector<std::string> names = {"empty", "d/big", "d/" + long_name};
  for (std::uint64_t expected : {0ull, 10ull, 1ull << 20}) {
    auto b = bundle_local_files(src, names, expected);
    EXPECT_EQ(b.bytes.size() % 512, 0u);
    auto out = dir_ / ("out" + std::to_string(expected));
    stdfs::create_directories(out);
    std::ofstream(dir_ / "l.tar", std::ios::binary).write(reinterpret_cast<const char*>(b.bytes.data()), b.bytes.size());
    auto r = sh("tar -xf " + (dir_ / "l.tar").string() + " -C " + out.string());
    ASSERT_TRUE(r.status.success()) << r.err;
    auto d = sh("diff -r " + src.string() + " " + out.string());
    EXPECT_TRUE(d.status.success()) << d.out;
  }
}

TEST_F(Archive, NamesAndBundlesOfTheCommandLine) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {{"a/./b", "a/b"}, {"./", std::nullopt}, {"", std::nullopt}, {"a/../b", std::nullopt},
               {"C:x", std::nullopt}, {"\\\\server\\share\\x", std::nullopt}, {"/x", std::nullopt},
               {std::string("a\0b", 3), std::nullopt}, {"a\\b", "a/b"}};
  for (const auto& c : cases) {
    auto got = safe_relative_path(c.in);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, c.out) << c.in;
  }
  EXPECT_EQ(check_bundle_name("a/NUL.txt"),
            "Windows device names (CON, NUL, AUX, PRN, COM1-9, LPT1-9) are not accepted as file or folder names");
  EXPECT_FALSE(check_bundle_name("a/COM0"));
  EXPECT_TRUE(check_bundle_name("x:y"));

  std::ofstream(dir_ / "one") << "1";
  auto b = bundle_local_files(dir_, {"one"});
  auto r = process::run_capture({"b3sum", "--no-names"}, [&] {
    process::CaptureOptions o;
    o.stdin_data = std::string(b.bytes.begin(), b.bytes.end());
    return o;
  }());
  EXPECT_EQ(r.out.substr(0, 64), b.digest);
  // Upper-case digests are accepted here; a wrong one is an integrity failure.
  std::string upper = b.digest;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  unpack_received_bundle(dir_ / "u", upper, b.bytes);
  EXPECT_EQ(slurp(dir_ / "u" / "one"), "1");
  std::string wrong = b.digest;
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  EXPECT_THROW(unpack_received_bundle(dir_ / "u2", wrong, b.bytes), Integrity);
  EXPECT_FALSE(stdfs::exists(dir_ / "u2" / "one"));
  EXPECT_THROW(bundle_local_files(dir_, {"../x"}), j8::Error);
}

}  // namespace
}  // namespace j8::copy

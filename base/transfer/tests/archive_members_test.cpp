/*
 * Runs the rules for archive member names, and for opening their folders, against tables of cases,
 * one loop per table. A rule answers in one of two ways: checked_member_path, check_member_offset,
 * open_inside and InsideFolders throw ArchiveRefusal, while plain_names_refusal and
 * check_bundle_name return the refusal text or nothing. The name tests work on made-up
 * destinations such as "/dest". The last test builds a real tree in a temporary folder, and its
 * rows share that tree, so folders made by one row are there for later ones.
 */
#include "base/transfer/archive_members.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/fs/tests/temp_dir.hpp"

namespace j8::transfer {
namespace {

namespace stdfs = std::filesystem;

// One table for the rule every unpacker applies to a member name before
// anything is written: the relative path it unpacks to, or the refusal.
TEST(ArchiveMembers, MemberNameRule) {
  // A row with `rel` must be accepted with exactly that path; `kind` counts only for refused rows,
  // and only the two with malformed UTF-8 set their own.
  struct Case {
    std::string name;
    std::optional<std::string> rel;  // none: refused
    std::errc kind = std::errc::invalid_argument;
  } cases[] = {
      {"a.txt", "a.txt"},
      {"sub/./b", "sub/b"},
      {"./sub/", "sub"},
      {"win\\style\\c", "win/style/c"},
      {"/etc/passwd", std::nullopt},
      {"\\root", std::nullopt},
      {"C:x", std::nullopt},
      {"C:\\x", std::nullopt},
      {"\\\\server\\share\\x", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/..", std::nullopt},
      {"a\\..\\x", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"", std::nullopt},
      {std::string("a\0b", 3), std::nullopt},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"bad\xFF", std::nullopt, std::errc::illegal_byte_sequence},
      {"over\xC0\xAF", std::nullopt, std::errc::illegal_byte_sequence},
  };
  const stdfs::path dest = "/dest";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // The empty check leaves the decision to the name alone. Backslashes separate parts as
      // slashes do: "win\style\c" gives "win/style/c", and "a\..\x" is refused just as "a/../x"
      // would be.
      stdfs::path rel = checked_member_path(dest, c.name, {});
      // ASSERT leaves the test here, so the next line never dereferences an empty `rel`.
      ASSERT_TRUE(c.rel) << "accepted as " << rel;
      EXPECT_EQ(rel.string(), *c.rel);
    } catch (const ArchiveRefusal& e) {
      EXPECT_FALSE(c.rel) << e.what();
      EXPECT_EQ(e.kind(), c.kind);
      if (c.kind == std::errc::invalid_argument) {
        // Compared as C strings, so for the three-byte name with a NUL inside both texts end after
        // its "a".
        EXPECT_STREQ(e.what(), ("the archive contains an unsafe path: " + c.name).c_str());
      }
    }
  }
}

// The write check sees the target under the destination and its refusal
// is the member's; a name that is refused on its own never reaches it.
TEST(ArchiveMembers, WriteCheckRefusal) {
  std::vector<std::string> seen;
  WriteCheck check = [&](const stdfs::path& t) -> std::optional<std::string> {
    seen.push_back(t.string());
    if (t.filename() == "secret") return std::string("a protected file");
    return std::nullopt;
  };
  // `seen` lists the paths the check must have been asked about. It is empty for "../secret": the
  // check would refuse that file name too, but the name rule has to refuse first.
  struct Case {
    std::string name;
    std::optional<std::string> refusal;  // none: accepted
    std::errc kind;
    std::vector<std::string> seen;
  } cases[] = {
      {"b/c", std::nullopt, {}, {"/d/b/c"}},
      {"sub/secret", "refusing to write /d/sub/secret: a protected file", std::errc::permission_denied, {"/d/sub/secret"}},
      {"../secret", "the archive contains an unsafe path: ../secret", std::errc::invalid_argument, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The check appends to this one vector by reference; without clearing, the second row would
    // still hold "/d/b/c".
    seen.clear();
    try {
      checked_member_path("/d", c.name, check);
      EXPECT_FALSE(c.refusal);
    } catch (const ArchiveRefusal& e) {
      ASSERT_TRUE(c.refusal) << e.what();
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(std::string(e.what()), *c.refusal);
    }
    EXPECT_EQ(seen, c.seen);
  }
}

TEST(ArchiveMembers, KindsEverCreated) {
  struct Case {
    char type;
    MemberKind kind;
  } cases[] = {{'0', MemberKind::file},          {'\0', MemberKind::file},          {'7', MemberKind::file},
               {'5', MemberKind::dir},           {'1', MemberKind::never_created},  {'2', MemberKind::never_created},
               {'3', MemberKind::never_created}, {'4', MemberKind::never_created},  {'6', MemberKind::never_created},
               {'S', MemberKind::never_created}, {'x', MemberKind::never_created},  {'g', MemberKind::never_created}};
  for (const auto& c : cases) EXPECT_EQ(member_kind(c.type), c.kind) << c.type;
  // Equal values are still accepted, 4096 against 4096; 8192 against 4096 throws.
  EXPECT_NO_THROW(check_member_offset(4096, 4096));
  EXPECT_THROW(check_member_offset(8192, 4096), ArchiveRefusal);
}

TEST(ArchiveMembers, BundleNames) {
  // Both fields hold the expected refusal text, none meaning accepted. The bundle rule refuses
  // what the plain one does, with the same words, and also names Windows would treat specially. A
  // device name counts in a subfolder and with an extension ("a/NUL.txt"), and with a superscript
  // one as its digit, but "COM0" is an ordinary name.
  struct Case {
    std::string rel;
    std::optional<std::string> plain, bundle;
  } cases[] = {
      {"a/b.txt", std::nullopt, std::nullopt},
      {"./a", std::nullopt, std::nullopt},
      {"a/../b", "only plain names are accepted inside a bundle", "only plain names are accepted inside a bundle"},
      {"/abs", "only plain names are accepted inside a bundle", "only plain names are accepted inside a bundle"},
      {"x:y", std::nullopt, "a ':' in a name means an NTFS alternate data stream; such names are not accepted"},
      {"a/NUL.txt", std::nullopt,
       "Windows device names (CON, NUL, AUX, PRN, COM1-9, LPT1-9) are not accepted as file or folder names"},
      {"lpt\xC2\xB9", std::nullopt,
       "Windows device names (CON, NUL, AUX, PRN, COM1-9, LPT1-9) are not accepted as file or folder names"},
      {"a/COM0", std::nullopt, std::nullopt},
      {"dot.", std::nullopt,
       "names ending in '.' or a space are not accepted (Windows would drop it and write another file)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plain_names_refusal(c.rel), c.plain) << c.rel;
    EXPECT_EQ(check_bundle_name(c.rel), c.bundle) << c.rel;
  }
}

// The folders of a member are opened below the destination, never through
// a link or a file standing where a folder should be.
TEST(ArchiveMembers, OpenInsideStaysInside) {
  j8::fs::test::TempDir temp;
  const stdfs::path& root = temp.path();
  stdfs::create_directories(root / "dest/real");
  stdfs::create_directories(root / "outside");
  // "link/a" would land in `outside` if the link were followed; the check at the end that
  // `outside` is still empty relies on this.
  stdfs::create_directory_symlink(root / "outside", root / "dest/link");
  std::ofstream(root / "dest/file") << "x";
  int fd = ::open((root / "dest").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  // `create` allows missing folders on the way to be made. The last part of the name need not
  // exist: "real/a" passes without `create` although only `real` is there.
  struct Case {
    std::string rel;
    bool create;
    std::optional<std::string> error;
  } cases[] = {
      {"real/a", false, std::nullopt},
      {"real/b", false, std::nullopt},
      {"real/..", false, "unsafe path"},
      {"new/deeper/a", true, std::nullopt},
      {"link/a", true, "refusing to go through the symlink " + (root / "dest/link").string()},
      {"file/a", true, (root / "dest/file").string() + " is not a directory"},
      {"../a", true, "unsafe path"},
      {"/abs", true, "unsafe path"},
  };
  // Alone, and through InsideFolders, which keeps the last folder open for
  // the next member in it (real/b, real/..).
  InsideFolders folders(fd, root / "dest");
  // The first pass creates new/deeper, so the second finds it already there.
  for (bool kept : {false, true}) {
    for (const auto& c : cases) {
      try {
        InsideTarget t = kept ? folders.at(c.rel, c.create) : open_inside(fd, root / "dest", c.rel, c.create);
        // open_inside hands its descriptor over to the caller. The one from InsideFolders stays
        // with that object, which reuses it for the next member, so closing it here would break
        // the following row.
        if (!kept) ::close(t.dir_fd);
        EXPECT_FALSE(c.error) << c.rel;
        EXPECT_EQ(t.full, root / "dest" / c.rel);
      } catch (const ArchiveRefusal& e) {
        // An empty `error` never equals a text, so a refusal of a row meant to be accepted fails
        // here.
        EXPECT_EQ(c.error, std::string(e.what())) << c.rel;
      }
    }
  }
  EXPECT_TRUE(stdfs::is_directory(root / "dest/new/deeper"));
  EXPECT_TRUE(stdfs::is_empty(root / "outside"));
  ::close(fd);
}

}  // namespace
}  // namespace j8::transfer

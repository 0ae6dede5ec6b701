/*
 * Pins down which paths count as private: owned by this account, not a symbolic link, and not
 * writable by others through mode bits or ACL entries, while read access for others is accepted.
 * The path tests build real entries in a TempDir and compare the reason returned, where no reason
 * means accepted. The folder tests then check that ensure_private_dir leaves a state the same
 * check accepts. The last test feeds hand-built ACL bytes to the parser, so it needs neither root
 * nor setfacl.
 */
#include "base/fs/private_path.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "base/error/error.hpp"
#include "base/fs/tests/temp_dir.hpp"

namespace fs = std::filesystem;
using j8::fs::test::TempDir;

namespace {

constexpr uid_t stranger = 4242;

// Uses lstat, so a link reports its own mode and not its target's. The mask 07777 keeps the
// setuid, setgid and sticky bits in the comparison.
mode_t entry_mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

bool has_access_acl(const fs::path& p) {
  // A null buffer of size 0 only asks for the attribute's length; a negative result means it could
  // not be read, as when there is no such attribute.
  return ::lgetxattr(p.c_str(), "system.posix_acl_access", nullptr, 0) >= 0;
}

// Runs setfacl; false when the tool or the file system's ACL support is missing.
bool setfacl(const std::string& spec, const fs::path& p) {
  // Error output is dropped because a failure here only means that a case is skipped; the exit
  // status tells the caller.
  const std::string cmd = "setfacl -m '" + spec + "' '" + p.string() + "' 2>/dev/null";
  return std::system(cmd.c_str()) == 0;
}

// The mode is set by a separate chmod because the umask would cut it at creation: with umask 022,
// 0777 would end up as 0755.
fs::path make_dir(const fs::path& p, mode_t mode) {
  fs::create_directory(p);
  ::chmod(p.c_str(), mode);
  return p;
}

fs::path make_file(const fs::path& p, mode_t mode) {
  j8::fs::test::write_file(p, "x");
  ::chmod(p.c_str(), mode);
  return p;
}

struct Case {
  const char* name;
  // Makes the path under the folder; false skips the case (missing privilege or tool).
  std::function<bool(const fs::path& dir, fs::path& out)> make;
  // No value means the path is accepted; otherwise the text must match exactly.
  std::optional<std::string> reason;
};

TEST(PrivatePath, Checks) {
  const bool root = ::geteuid() == 0;
  const Case cases[] = {
      {"folder 0700", [](auto& d, auto& o) { o = make_dir(d / "p", 0700); return true; }, std::nullopt},
      {"folder 0755, read only for others",
       [](auto& d, auto& o) { o = make_dir(d / "p", 0755); return true; }, std::nullopt},
      {"folder 0770", [](auto& d, auto& o) { o = make_dir(d / "p", 0770); return true; },
       "other accounts may write to it"},
      {"folder 0702", [](auto& d, auto& o) { o = make_dir(d / "p", 0702); return true; },
       "other accounts may write to it"},
      {"file 0600", [](auto& d, auto& o) { o = make_file(d / "f", 0600); return true; }, std::nullopt},
      {"file 0644", [](auto& d, auto& o) { o = make_file(d / "f", 0644); return true; }, std::nullopt},
      {"file 0620", [](auto& d, auto& o) { o = make_file(d / "f", 0620); return true; },
       "other accounts may write to it"},
      {"symlink to a private folder",
       [](auto& d, auto& o) {
         make_dir(d / "real", 0700);
         o = d / "link";
         fs::create_directory_symlink(d / "real", o);
         return true;
       },
       "it is a symbolic link"},
      {"symlink to a private file",
       [](auto& d, auto& o) {
         make_file(d / "real", 0600);
         o = d / "link";
         fs::create_symlink(d / "real", o);
         return true;
       },
       "it is a symbolic link"},
      {"owned by another account",
       [root](auto& d, auto& o) {
         o = make_dir(d / "p", 0700);
         // The row is skipped without root, since only then can the folder be handed to the
         // stranger.
         return root && ::chown(o.c_str(), stranger, stranger) == 0;
       },
       "it belongs to another account"},
      {"missing", [](auto& d, auto& o) { o = d / "none"; return true; },
       "cannot inspect it (No such file or directory (os error 2))"},
      {"ACL entry lets another user write, masked by chmod 0700",
       [](auto& d, auto& o) {
         // With an ACL present, chmod sets the mask through the group bits. After 0700 the
         // stranger's entry still says rwx but has no effect, and the mode shows nothing for
         // others. A later chmod could widen the mask again, so the entry alone is reason enough
         // to refuse.
         o = make_dir(d / "p", 0700);
         if (!setfacl("u:" + std::to_string(stranger) + ":rwx", o)) return false;
         ::chmod(o.c_str(), 0700);  // the mask loses write; the entry still names it
         return true;
       },
       "other accounts may write to it"},
      {"ACL entry lets another user write",
       [](auto& d, auto& o) {
         // No chmod follows, so the mask stays rw- and the group bits show the write permission as
         // well.
         o = make_file(d / "f", 0600);
         return setfacl("u:" + std::to_string(stranger) + ":rw-", o);
       },
       "other accounts may write to it"},
      {"ACL entry lets a group write",
       [](auto& d, auto& o) {
         o = make_dir(d / "p", 0700);
         if (!setfacl("g:" + std::to_string(stranger) + ":rwx", o)) return false;
         ::chmod(o.c_str(), 0700);
         return true;
       },
       "other accounts may write to it"},
      {"ACL entry lets another user read only",
       [](auto& d, auto& o) {
         o = make_dir(d / "p", 0700);
         if (!setfacl("u:" + std::to_string(stranger) + ":r-x", o)) return false;
         ::chmod(o.c_str(), 0700);
         return true;
       },
       std::nullopt},
      {"ACL entry for this account itself",
       [](auto& d, auto& o) {
         o = make_dir(d / "p", 0700);
         // An entry that names the running account grants nothing to anybody else, so its write
         // permission is accepted.
         if (!setfacl("u:" + std::to_string(::geteuid()) + ":rwx", o)) return false;
         ::chmod(o.c_str(), 0700);
         return true;
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    // A fresh folder for each row lets the rows reuse names such as p, f and link.
    TempDir dir;
    fs::path p;
    if (!c.make(dir.path(), p)) {
      std::cout << "skipped: " << c.name << " (needs root or setfacl)\n";
      continue;
    }
    EXPECT_EQ(j8::fs::check_private_path(p), c.reason) << c.name;
  }
}

TEST(PrivatePath, IfExists) {
  TempDir dir;
  EXPECT_EQ(j8::fs::check_private_path_if_exists(dir.path() / "none"), std::nullopt);
  make_file(dir.path() / "plain", 0600);
  // Only absence passes as fine. A path below a regular file fails with "Not a directory", and
  // that is reported.
  EXPECT_EQ(j8::fs::check_private_path_if_exists(dir.path() / "plain" / "below"),
            "cannot inspect it (Not a directory (os error 20))");
  make_dir(dir.path() / "open", 0777);
  EXPECT_EQ(j8::fs::check_private_path_if_exists(dir.path() / "open"), "other accounts may write to it");
}

TEST(PrivatePath, EnsurePrivateDirCreatesAndRestricts) {
  TempDir dir;
  // None of the three levels exists yet; the checks below look at the deepest one.
  const fs::path nested = dir.path() / "a" / "b" / "c";
  j8::fs::ensure_private_dir(nested);
  EXPECT_EQ(entry_mode_of(nested), 0700u);
  EXPECT_EQ(j8::fs::check_private_path(nested), std::nullopt);

  // An existing open folder with grants for others is made private.
  const fs::path open = make_dir(dir.path() / "open", 0777);
  // True only when both the access entry and the default entry, which new children would inherit,
  // were set. Otherwise the attribute checks below are left out, while the mode checks still run.
  const bool acl = setfacl("u:" + std::to_string(stranger) + ":rwx", open) &&
                   setfacl("d:u:" + std::to_string(stranger) + ":rwx", open);
  j8::fs::ensure_private_dir(open);
  EXPECT_EQ(entry_mode_of(open), 0700u);
  EXPECT_EQ(j8::fs::check_private_path(open), std::nullopt);
  if (acl) {
    // The mode alone would not prove this: 0700 can hide an entry behind the mask, so the
    // attributes themselves must be gone.
    EXPECT_FALSE(has_access_acl(open));
    EXPECT_LT(::lgetxattr(open.c_str(), "system.posix_acl_default", nullptr, 0), 0);
  }
}

TEST(PrivatePath, EnsurePrivateDirDoesNotChangeALinksTarget) {
  TempDir dir;
  const fs::path target = make_dir(dir.path() / "target", 0755);
  const fs::path link = dir.path() / "link";
  fs::create_directory_symlink(target, link);
  j8::fs::ensure_private_dir(link);  // only a warning
  // Had the link been followed, the target would now be 0700.
  EXPECT_EQ(entry_mode_of(target), 0755u);
  EXPECT_EQ(j8::fs::check_private_path(link), "it is a symbolic link");
}

TEST(PrivatePath, EnsurePrivateDirFailureCarriesTheCause) {
  TempDir dir;
  make_file(dir.path() / "file", 0600);
  const fs::path p = dir.path() / "file" / "sub";
  try {
    j8::fs::ensure_private_dir(p);
    FAIL() << "no error";
  } catch (const j8::Error& e) {
    EXPECT_EQ(j8::error_chain(e), "creating " + p.string() + ": Not a directory (os error 20)");
  }
}

// Builds the bytes of an ACL attribute: a 4-byte version, then 8 bytes for each entry (tag 2,
// permissions 2, id 4). Three entries give 4 + 3 * 8 = 28 bytes.
std::vector<std::uint8_t> posix_acl(std::initializer_list<std::array<std::uint32_t, 3>> entries, std::uint32_t version = 2) {
  std::vector<std::uint8_t> out;
  const auto put = [&](std::uint32_t v, int n) {
    // Lowest byte first, whatever the host's byte order: put(2, 4) appends 2, 0, 0, 0.
    for (int i = 0; i < n; ++i) out.push_back(std::uint8_t(v >> (8 * i)));
  };
  put(version, 4);
  for (const auto& [tag, perm, id] : entries) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  }
  return out;
}

TEST(PrivatePath, PosixAclBytes) {
  // A fixed id passed to the check keeps the results independent of the account that runs the
  // test.
  constexpr uid_t self = 1000;
  constexpr std::uint32_t undefined_id = 0xFFFFFFFF;
  struct AclCase {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::optional<std::string> reason;
  };
  const std::string writable = "other accounts may write to it";
  // Write is permission bit 2, so 2, 3, 6 and 7 contain it and 4 and 5 do not. A named user with
  // write is refused even under a mask of 0, and a mask with write grants nothing by itself. Tag
  // 0x40 appears as 64 in the message. The cut entry leaves 4 + 8 - 1 = 11 bytes, which is no
  // whole number of entries.
  const AclCase cases[] = {
      {"minimal", posix_acl({{0x01, 7, undefined_id}, {0x04, 0, undefined_id}, {0x20, 0, undefined_id}}), std::nullopt},
      {"others may read",
       posix_acl({{0x01, 7, undefined_id}, {0x02, 5, 2000}, {0x04, 4, undefined_id}, {0x10, 5, undefined_id},
            {0x20, 4, undefined_id}}),
       std::nullopt},
      {"named user is self", posix_acl({{0x01, 7, undefined_id}, {0x02, 7, self}, {0x10, 7, undefined_id}}), std::nullopt},
      {"named user may write", posix_acl({{0x01, 7, undefined_id}, {0x02, 2, 2000}, {0x10, 0, undefined_id}}), writable},
      {"owning group may write", posix_acl({{0x01, 7, undefined_id}, {0x04, 6, undefined_id}}), writable},
      {"named group may write", posix_acl({{0x01, 7, undefined_id}, {0x08, 3, 50}}), writable},
      {"others may write", posix_acl({{0x01, 7, undefined_id}, {0x20, 2, undefined_id}}), writable},
      {"mask with write is no grant", posix_acl({{0x01, 7, undefined_id}, {0x10, 7, undefined_id}}), std::nullopt},
      {"unknown tag", posix_acl({{0x01, 7, undefined_id}, {0x40, 0, 0}}),
       "its access list has an entry of an unsupported type (64); not trusting it"},
      {"wrong version", posix_acl({{0x01, 7, undefined_id}}, 1), "its access list has an unknown revision (1)"},
      {"cut header", {2, 0}, "its access list header is cut short"},
      {"cut entry", [] { auto b = posix_acl({{0x01, 7, 0}}); b.pop_back(); return b; }(), "its access list size is wrong"},
  };
  for (const auto& c : cases) EXPECT_EQ(j8::fs::check_posix_acl(c.bytes, self), c.reason) << c.name;
}

}  // namespace

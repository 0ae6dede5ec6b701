#include "j8/daemon/security/checked_path.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/security/protected_checks.hpp"

namespace j8::daemon::security {
namespace {

namespace sfs = std::filesystem;

struct Checks : ::testing::Test {
  j8::fs::test::TempDir temp;
  sfs::path root, home, data;
  ProtectedPaths pp;
  void SetUp() override {
    root = temp.path();
    home = root / "home";
    data = home / ".config/J8";
    sfs::create_directories(data);
    sfs::create_directories(home / ".ssh");
    sfs::create_directories(home / "docs");
    put(home / ".ssh/authorized_keys", "ssh-ed25519 AAAA owner\n");
    put(home / "docs/a.txt", "plain words\n");
    ProtectedPathsEnv env;
    env.home = home;
    pp = ProtectedPaths::build(data, env);
  }
  static void put(const sfs::path& p, std::string_view s) { std::ofstream(p, std::ios::trunc) << s; }
  static std::string slurp(const sfs::path& p) {
    std::ifstream in(p);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  static std::string read_fd(const Fd& f) {
    std::string out;
    char buf[256];
    ssize_t n;
    while ((n = ::read(f.get(), buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }
};

TEST_F(Checks, ReadsWhatWasCheckedNotWhatALinkNamesNow) {
  // A link to a secret is checked as the secret.
  sfs::create_symlink(home / ".ssh/authorized_keys", home / "docs/innocent.txt");
  EXPECT_THROW(CheckedPath::open(pp, false, home / "docs/innocent.txt", CheckedUse::read), ProtectedPathError);

  // Checked and opened; then the folder is swapped for a link to ~/.ssh
  // holding a file of the same name. The handle still reads the checked file.
  CheckedPath c = CheckedPath::open(pp, false, home / "docs/a.txt", CheckedUse::read);
  EXPECT_EQ(c.canonical(), home / "docs/a.txt");
  sfs::rename(home / "docs", home / "docs-old");
  put(home / ".ssh/a.txt", "secret\n");
  sfs::create_symlink(home / ".ssh", home / "docs");
  EXPECT_EQ(read_fd(c.open_file(O_RDONLY)), "plain words\n");
}

TEST_F(Checks, WritesRefuseALinkSwappedInAfterTheCheck) {
  CheckedPath c = CheckedPath::open(pp, false, home / "docs/new.txt", CheckedUse::write);
  EXPECT_EQ(c.verdict().kind, WriteKind::none);
  sfs::create_symlink(home / ".ssh/authorized_keys", home / "docs/new.txt");
  try {
    c.open_file(O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ADD_FAILURE() << "wrote through a link";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ELOOP);
  }
  EXPECT_EQ(slurp(home / ".ssh/authorized_keys"), "ssh-ed25519 AAAA owner\n");

  // The held folder removed and a link to ~/.ssh put in its place: the
  // write fails in the removed folder rather than following the link.
  sfs::create_directories(home / "proj/sub");
  CheckedPath p = CheckedPath::open(pp, false, home / "proj/sub/f.txt", CheckedUse::write);
  sfs::remove(home / "proj/sub");
  sfs::create_symlink(home / ".ssh", home / "proj/sub");
  EXPECT_THROW(p.open_file(O_WRONLY | O_CREAT, 0600), std::system_error);
  EXPECT_FALSE(sfs::exists(home / ".ssh/f.txt"));
}

// A write lands on its last name: a link there is the thing written (moved
// over, never opened through), and the check judges it where it stands.
TEST_F(Checks, AWriteOverALinkReplacesTheLinkNotWhatItNames) {
  sfs::create_symlink(home / ".ssh/authorized_keys", home / "docs/keys");
  CheckedPath c = CheckedPath::open(pp, false, home / "docs/keys", CheckedUse::write);
  EXPECT_EQ(c.canonical(), home / "docs/keys");
  EXPECT_EQ(c.name(), "keys");
  EXPECT_EQ(c.verdict().kind, WriteKind::none);
  EXPECT_THROW(c.open_file(O_WRONLY | O_TRUNC), std::system_error);  // never opened through
  // The file is made beside the name and moved over it, as the handlers do.
  Fd part(::openat(c.parent_fd(), ".part", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  ASSERT_TRUE(part);
  (void)!::write(part.get(), "new", 3);
  ASSERT_EQ(::renameat(c.parent_fd(), ".part", c.parent_fd(), c.name().c_str()), 0);
  EXPECT_FALSE(sfs::is_symlink(home / "docs/keys"));
  EXPECT_EQ(slurp(home / "docs/keys"), "new");
  EXPECT_EQ(slurp(home / ".ssh/authorized_keys"), "ssh-ed25519 AAAA owner\n");

  // Through a linked folder the write lands in the real folder, judged there.
  sfs::create_directory_symlink(home / ".ssh", home / "docs/sshdir");
  CheckedPath in = CheckedPath::open(pp, false, home / "docs/sshdir/authorized_keys", CheckedUse::write);
  EXPECT_EQ(in.canonical(), home / ".ssh/authorized_keys");
  EXPECT_EQ(in.verdict().kind, WriteKind::runs_code);
}

TEST_F(Checks, WritesMakeMissingFoldersAndReportVerdicts) {
  CheckedPath c = CheckedPath::open(pp, false, home / "docs/new/deeper/f.txt", CheckedUse::write);
  EXPECT_FALSE(c.parent_exists());
  EXPECT_EQ(c.parent_fd(), -1);
  EXPECT_THROW(c.open_file(O_WRONLY | O_CREAT, 0600), std::system_error);
  c.create_missing_folders();
  Fd f = c.open_file(O_WRONLY | O_CREAT, 0600);
  (void)!::write(f.get(), "x", 1);
  EXPECT_EQ(slurp(home / "docs/new/deeper/f.txt"), "x");

  EXPECT_THROW(CheckedPath::open(pp, false, data / "policy.json", CheckedUse::write), ProtectedPathError);
  EXPECT_NO_THROW(CheckedPath::open(pp, true, data / "policy.json", CheckedUse::write));
  CheckedPath rc = CheckedPath::open(pp, false, home / ".bashrc", CheckedUse::write);
  EXPECT_EQ(rc.verdict().kind, WriteKind::runs_code);
  EXPECT_THROW(CheckedPath::open(pp, false, home, CheckedUse::tree_write), ProtectedPathError);
  CheckedPath r = CheckedPath::open(pp, false, "/", CheckedUse::read);
  EXPECT_EQ(r.name(), ".");
  EXPECT_TRUE(r.open_file(O_RDONLY | O_DIRECTORY));
}

}  // namespace
}  // namespace j8::daemon::security

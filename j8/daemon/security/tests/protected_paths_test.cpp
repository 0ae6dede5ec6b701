/*
 * Checks which paths J8 refuses to read or write, and how paths are brought to one comparable
 * form. The fixture builds the rules from a temporary home, data directory and program folder;
 * tables of paths then go through the single-path checks, the whole-tree check and FolderChecks,
 * which must agree with the single-path ones. Links matter throughout: a read follows a link at
 * the last name, while a write judges it where it stands. The path-key tests need no fixture and
 * try the canonicaliser both alone and shared over many paths.
 */
#include "j8/daemon/security/protected_paths.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "base/fs/tests/temp_dir.hpp"
#include "j8/daemon/security/paths.hpp"

namespace j8::daemon::security {
namespace {

namespace sfs = std::filesystem;

// Gives every test its own home, data directory and program folder with rules built for them.
// `temp` must stay declared before `root`, because members are initialised in order of declaration
// and `root` is read from it.
struct Fixture : ::testing::Test {
  j8::fs::test::TempDir temp;
  sfs::path root = temp.path(), home, data, bin;
  ProtectedPaths pp;
  void SetUp() override {
    home = root / "home";
    data = home / ".config/J8";
    bin = root / "opt/bin";
    sfs::create_directories(data);
    sfs::create_directories(bin);
    sfs::create_directories(home / "Documents/PowerShell");
    ProtectedPathsEnv env;
    env.home = home;
    // Nothing is created at this path. The rules for the program's folder go by name, so they also
    // hold for a file that does not exist yet.
    env.program = bin / "j8";
    pp = ProtectedPaths::build(data, env);
  }
  // Both helpers turn a verdict into one string, with "allowed" for no refusal, so that a table
  // row compares the kind and the reason together.
  std::string read(const sfs::path& p) { return std::string(pp.read_refusal(p).value_or("allowed")); }
  std::string write(const sfs::path& p) {
    auto v = pp.write_refusal(p);
    if (v.kind == WriteKind::none) return "allowed";
    return std::string(v.kind == WriteKind::runs_code ? "runs code: " : "protected: ") + std::string(v.reason);
  }
};

// Most of these files do not exist, since the rules go by name. Letter case is ignored
// (.ENV.PRODUCTION, server.PEM, J8.old). Near misses mark the limits: .envrc is not an .env file,
// "pem" without a dot is not an ending, a path below .gitconfig is not the file itself, and the
// program's rule covers its own folder but not bin/sub. An unresolved short name is refused for
// reading only.
TEST_F(Fixture, ReadAndWriteTable) {
  struct Case {
    sfs::path path;
    std::string read, write;
  } cases[] = {
      {data / "policy.json", "J8's data directory (device keys, tokens, invites, policy)",
       "protected: J8's data directory (policy, approver keys, kill switch, update state)"},
      {home / ".ssh/id_ed25519", "SSH or GPG keys",
       "runs code: SSH keys and configuration (who may log in, which commands run)"},
      {home / ".gitconfig", "allowed", "runs code: git's configuration (it can run commands)"},
      {home / ".gitconfig/below", "allowed", "allowed"},
      {home / "work/.env.local", "an environment file (.env), which usually holds secrets",
       "protected: an environment file (.env), which usually holds secrets"},
      {home / "work/.ENV.PRODUCTION", "an environment file (.env), which usually holds secrets",
       "protected: an environment file (.env), which usually holds secrets"},
      {home / "work/.envrc", "allowed", "allowed"},
      {home / "server.PEM", "a key or certificate file", "protected: a key or certificate file"},
      {home / "id.Key", "a private key file", "protected: a private key file"},
      {home / ".pem", "a key or certificate file", "protected: a key or certificate file"},
      {home / "pem", "allowed", "allowed"},
      {"/proc/1/environ", "the process table (environments and memory of every process)",
       "protected: the process table (environments and memory of every process)"},
      {home / "x/PROGRA~2/y", "a path that names something by a short (8.3) name this machine could not resolve",
       "allowed"},
      {bin / "J8.old", "allowed", "protected: the j8 program, its helpers or its previous build"},
      {bin / "other", "allowed", "allowed"},
      {bin / "sub/j8", "allowed", "allowed"},
      {home / "AppData/Local/Packages/Foo.1Password_x/data", "password-manager data",
       "protected: password-manager data"},
      {home / ".bashrc", "allowed", "runs code: a shell start-up file (it runs at the next shell or login)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read(c.path), c.read) << c.path;
    EXPECT_EQ(write(c.path), c.write) << c.path;
  }
}

// The per-folder checks of archive members give the verdicts of the whole
// rules for every path, links in the folder or as the last name included.
TEST_F(Fixture, FolderChecksAgreeWithTheWholeRules) {
  sfs::create_directories(home / "work/sub");
  std::ofstream(home / ".bashrc") << "";
  std::ofstream(data / "policy.json") << "{}";
  sfs::create_symlink(home / ".bashrc", home / "work/startup");
  sfs::create_symlink(data / "policy.json", home / "work/policy");
  sfs::create_symlink(home / ".ssh", home / "keys");
  // ~/keys was linked to this folder before it existed, which symlinks allow. It is created now,
  // so that the link leads somewhere when the checks run.
  sfs::create_directories(home / ".ssh");
  std::vector<sfs::path> paths = {
      home / "work/a.txt",        home / "work/sub/b.txt",  home / "work/new/c.txt",   home / "work/.env",
      home / "work/startup",      home / "work/policy",     home / "keys/authorized_keys", home / "keys/new/x",
      data / "policy.json",       data / "later/x.json",    bin / "j8",                bin / "J8.new",
      bin / "other",              bin / "sub/j8",           home / ".bashrc",          home / "work/sub/../.zshrc",
      home / "work/id.key",       home / "AppData/Local/Packages/a.Bitwarden_1/x", "/proc/self/environ",
      home / "work/sub/",         "relative/j8",            home / "x/PROGRA~2/y",     home / "work/PROGRA~2",
      home / ".ssh/id_ed25519",   "/.vol/1/2",
  };
  // One object serves all the paths, so whatever it keeps about one folder is still there when the
  // next path comes from another.
  FolderChecks checks(pp);
  for (const auto& p : paths) {
    EXPECT_EQ(checks.write_refusal(p), pp.write_refusal(p)) << p;
    EXPECT_EQ(checks.read_refusal(p), pp.read_refusal(p)) << p;
  }
  // Again in another order: a folder seen before is not confused with the last one.
  for (auto it = paths.rbegin(); it != paths.rend(); ++it) {
    // This round also asks for the read before the write, so neither answer can depend on the
    // other having been worked out first.
    EXPECT_EQ(checks.read_refusal(*it), pp.read_refusal(*it)) << *it;
    EXPECT_EQ(checks.write_refusal(*it), pp.write_refusal(*it)) << *it;
  }
  // The loops prove only that the two ways agree. From here on the verdicts themselves are fixed,
  // so that both being wrong in the same way would show.
  EXPECT_EQ(checks.read_refusal(home / "work/policy"), pp.read_refusal(data / "policy.json"));
  // A write replaces a link at the last name: the link is judged where it
  // stands, not where it points. A link as a folder leads the write there.
  EXPECT_EQ(checks.write_refusal(home / "work/startup").kind, WriteKind::none);
  EXPECT_EQ(checks.write_refusal(home / "work/policy").kind, WriteKind::none);
  // Here the link is a folder on the way and not the last name, so it is resolved and the write is
  // judged as one into ~/.ssh.
  EXPECT_EQ(checks.write_refusal(home / "keys/authorized_keys").kind, WriteKind::runs_code);
  EXPECT_EQ(checks.write_refusal(bin / "j8").kind, WriteKind::protected_);
}

// A write moves its file over the last name, so a link there is judged as
// the name it is; the folders above are resolved. Reads follow the link.
TEST_F(Fixture, WritesJudgeALinkAtTheLastNameWhereItStands) {
  sfs::create_directories(home / "dotfiles/shell");
  sfs::create_directories(home / "share");
  sfs::create_directories(home / ".ssh");
  std::ofstream(home / "dotfiles/shell/.profile") << "";
  std::ofstream(home / "notes.txt") << "";
  std::ofstream(home / ".ssh/config") << "";
  sfs::create_symlink(home / "dotfiles/shell/.profile", home / ".profile");
  sfs::create_symlink(home / "notes.txt", home / "share/.bashrc");
  sfs::create_symlink(home / ".ssh/config", home / "share/authorized_keys");
  // ~/.bashrc is not created in this test, so this link points at nothing. It is still only a link
  // named "startup", and a write may replace it.
  sfs::create_symlink(home / ".bashrc", home / "share/startup");
  sfs::create_directory_symlink(home / ".ssh", home / "share/keys");
  // Built as the daemon builds it at start, with ~/.profile already a link.
  ProtectedPathsEnv env;
  env.home = home;
  env.program = bin / "j8";
  // SetUp built `pp` before these links existed. Building it again lets the rules take in where
  // ~/.profile leads, so the real file under dotfiles is refused as well as the link.
  pp = ProtectedPaths::build(data, env);
  const std::string shell = "runs code: a shell start-up file (it runs at the next shell or login)";
  const std::string ssh = "runs code: SSH keys and configuration (who may log in, which commands run)";
  // The share rows show the difference between reading and writing. Reading share/authorized_keys
  // ends in ~/.ssh/config and is refused, while a write only replaces the link and is allowed. In
  // the same way share/keys itself may be replaced, but share/keys/authorized_keys passes through
  // it into ~/.ssh and may not be written.
  struct Case {
    sfs::path path;
    std::string write, tree_write, read;
  } cases[] = {
      {home / ".profile", shell, shell, "allowed"},
      {home / "dotfiles/shell/.profile", shell, shell, "allowed"},
      {home / "share/.bashrc", "allowed", "allowed", "allowed"},
      {home / "share/authorized_keys", "allowed", "allowed", "SSH or GPG keys"},
      {home / "share/startup", "allowed", "allowed", "allowed"},
      {home / "share/keys/authorized_keys", ssh, ssh, "SSH or GPG keys"},
      {home / "share/keys", "allowed", "allowed", "SSH or GPG keys"},
      {"/proc/self/fd/1", "protected: the process table (environments and memory of every process)",
       "protected: the process table (environments and memory of every process)",
       "the process table (environments and memory of every process)"},
  };
  // Same wording as the fixture's write(), for a verdict that is already in hand.
  auto verdict = [](WriteVerdict v) {
    if (v.kind == WriteKind::none) return std::string("allowed");
    return std::string(v.kind == WriteKind::runs_code ? "runs code: " : "protected: ") + std::string(v.reason);
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write(c.path), c.write) << c.path;
    // The tree check treats a link at the last name as the single write does: share/keys leads to
    // ~/.ssh, yet nothing below the target counts against replacing the link.
    EXPECT_EQ(verdict(pp.tree_write_refusal(c.path)), c.tree_write) << c.path;
    EXPECT_EQ(read(c.path), c.read) << c.path;
  }
}

// A tree is refused for what lies below it, even if its top is not guarded. Home holds the data
// directory in .config/J8, and that is the reason given although shell and SSH files are guarded
// there too. "projects" has nothing guarded below it and passes.
TEST_F(Fixture, TreeWrites) {
  auto v = pp.tree_write_refusal(home);
  EXPECT_EQ(v.kind, WriteKind::protected_);
  EXPECT_EQ(v.reason, "J8's data directory (policy, approver keys, kill switch, update state)");
  v = pp.tree_write_refusal(home / "Documents");
  EXPECT_EQ(v.kind, WriteKind::runs_code);
  EXPECT_EQ(v.reason, "PowerShell profiles (they run in every PowerShell)");
  EXPECT_EQ(pp.tree_write_refusal(home / "projects").kind, WriteKind::none);
}

// A short name has at most eight characters before the dot, ending in a tilde and digits, and at
// most three after it. "PROGRA~2" is exactly eight; "abcdefghi~1" is eleven and too long;
// "a~1.long" has four letters in its ending; "my~file.txt" has no digits after the tilde.
TEST(ProtectedNames, ShortNames) {
  struct Case {
    std::string_view name;
    bool short_name;
  } cases[] = {{"PROGRA~2", true}, {"work~1.txt", true}, {"my~file.txt", false},
               {"report~123456789", false}, {"abcdefghi~1", false}, {"a~1.long", false}};
  for (const auto& c : cases) EXPECT_EQ(looks_like_short_name(c.name), c.short_name) << c.name;
}

TEST(PathKeys, OneKeyPerPlace) {
  EXPECT_EQ(path_compare_key("C:\\Users\\Ann\\"), path_compare_key("c:/users/ann"));
  EXPECT_EQ(path_compare_key("\\\\?\\C:\\Work"), "c:/work");
  EXPECT_EQ(path_compare_key("\\\\?\\unc\\server\\share\\x"), "//server/share/x");
  EXPECT_EQ(path_compare_key("/Straße/Ä"), "/strasse/ä");
  auto l = canonicalize_loose("/tmp/j8-no-such-folder/sub/file.txt");
  // The part that exists is resolved and the rest appended unchanged. The expectation resolves
  // /tmp as well, because on some systems /tmp is itself a link.
  EXPECT_EQ(l.path, sfs::canonical("/tmp") / "j8-no-such-folder/sub/file.txt");
  // The missing names are listed from the last one upwards, the order in which they come off the
  // end of the path.
  EXPECT_EQ(l.missing, (std::vector<std::string>{"file.txt", "sub", "j8-no-such-folder"}));
  EXPECT_EQ(canonicalize_loose("no-such-relative/x").path, "no-such-relative/x");
}

// One canonicaliser answers a whole table, remembering the folders it has
// seen: its answers must be what each path gets alone, links included, and
// a folder's link seen through one row must not leak into another's.
TEST(PathKeys, SharedCanonicalizerAnswersAsEachPathAlone) {
  j8::fs::test::TempDir temp;
  // The expected paths are built on a resolved root; otherwise a link above the temporary
  // directory would make every comparison differ.
  sfs::path root = sfs::canonical(temp.path());
  sfs::create_directories(root / "real/sub");
  std::ofstream(root / "real/file") << "x";
  sfs::create_directory_symlink(root / "real", root / "link");
  // A relative target counts from the folder that holds the link, so this one leads to
  // root/real/sub whatever the working directory is.
  sfs::create_directory_symlink("real/sub", root / "rel");
  // "gone" is never created. A link that leads nowhere cannot be resolved, so its own name stays
  // in the path and counts as missing.
  sfs::create_symlink(root / "gone", root / "dangling");
  sfs::create_symlink(root / "real/file", root / "file-link");
  // `loose` follows a link at the last name and `destination` does not; among these rows only
  // file-link tells them apart. A ".." behind a missing name cannot be resolved and stays as
  // written, so everything after "missing" is listed as missing, although root/real/sub exists.
  struct Case {
    sfs::path path, loose, destination;
    std::vector<std::string> missing;
  } cases[] = {
      {root / "real/sub", root / "real/sub", root / "real/sub", {}},
      {root / "link/sub/new", root / "real/sub/new", root / "real/sub/new", {"new"}},
      {root / "rel/x/y", root / "real/sub/x/y", root / "real/sub/x/y", {"y", "x"}},
      {root / "dangling", root / "dangling", root / "dangling", {"dangling"}},
      {root / "dangling/x", root / "dangling/x", root / "dangling/x", {"x", "dangling"}},
      {root / "file-link", root / "real/file", root / "file-link", {}},
      {root / "real/file/x", root / "real/file/x", root / "real/file/x", {"x"}},
      {root / "link/../real/./sub", root / "real/sub", root / "real/sub", {}},
      {root / "missing/deeper/still", root / "missing/deeper/still", root / "missing/deeper/still",
       {"still", "deeper", "missing"}},
      // Forms the system splits otherwise than at each separator.
      {root / "real/sub/", root / "real/sub", root / "real/sub", {}},
      {root / "link//sub", root / "real/sub", root / "real/sub", {}},
      {root / "missing/../real/sub", root / "missing/../real/sub", root / "missing/../real/sub",
       {"sub", "real", "..", "missing"}},
  };
  Canonicalizer shared;
  for (const auto& c : cases) {
    // The shared object is carried through all the rows and is asked for `loose` before
    // `destination`, so a last link followed for the first answer must not change the second.
    LoosePath together = shared.loose(c.path);
    EXPECT_EQ(canonicalize_loose(c.path).path, c.loose) << c.path;
    EXPECT_EQ(together.path, c.loose) << c.path;
    EXPECT_EQ(together.missing, c.missing) << c.path;
    EXPECT_EQ(shared.destination(c.path).path, c.destination) << c.path;
    EXPECT_EQ(canonicalize_destination(c.path).path, c.destination) << c.path;
  }
}

}  // namespace
}  // namespace j8::daemon::security

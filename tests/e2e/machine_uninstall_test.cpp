// `j8 uninstall` in a temporary home: the listing first, then the two passes
// (a normal user's, mapped to uid 1000 in a user namespace, and root's),
// the user unit stopped through a recording systemctl, every J8 file gone,
// and a planted link removed as a link with what it points to untouched.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using j8::test_files::slurp;

class UninstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto units = home() / ".config" / "systemd" / "user";
    stdfs::create_directories(units / "default.target.wants");
    std::ofstream(units / "j8d.service") << "[Service]\nExecStart=/bin/true\n";
    stdfs::create_symlink(units / "j8d.service", units / "default.target.wants" / "j8d.service");
    std::ofstream(units / "default.target.wants" / "j8-sunshine.service") << "not a link";
    stdfs::create_directories(data());
    for (auto n : {"config.json", "awake.json", "audit.log", "peers.json"}) std::ofstream(data() / n) << "{}";
    stdfs::create_directories(home() / ".j8" / "bin");
    std::ofstream(home() / ".j8" / "bin" / "j8") << "program";
    stdfs::create_directories(home() / ".local" / "bin");
    stdfs::create_symlink(home() / ".j8" / "bin" / "j8", home() / ".local" / "bin" / "j8");
    // Z8 Ozez's folder is a link someone planted to a folder of their own.
    stdfs::create_directories(precious());
    std::ofstream(precious() / "keep.txt") << "mine";
    stdfs::create_directory_symlink(precious(), home() / ".j8code");
    j8::e2e::write_script(bin(), "systemctl", "echo \"$@\" >> \"$(dirname \"$0\")/systemctl.args\"");
    j8::e2e::write_script(bin(), "loginctl", "echo no");
  }
  stdfs::path home() const { return temp_.path() / "home"; }
  stdfs::path data() const { return home() / ".config" / "J8"; }
  stdfs::path bin() const { return temp_.path() / "bin"; }
  stdfs::path precious() const { return temp_.path() / "precious"; }
  stdfs::path runtime() const { return temp_.path() / "run" / "j8"; }
  j8::process::CaptureResult j8(std::vector<std::string> args, std::vector<std::string> wrap,
                                std::map<std::string, std::optional<std::string>> extra = {}) {
    args.insert(args.begin(), J8_PROGRAM);
    args.insert(args.begin(), wrap.begin(), wrap.end());
    j8::process::CaptureOptions o;
    o.env_changes = {{"HOME", home().string()},
                     {"XDG_CONFIG_HOME", (home() / ".config").string()},
                     {"XDG_RUNTIME_DIR", runtime().parent_path().string()},
                     {"J8_DAEMON_PORT", std::to_string(port_)},
                     {"USER", "j8owner"},
                     {"SUDO_USER", std::nullopt},
                     {"SUDO_UID", std::nullopt},
                     {"PKEXEC_UID", std::nullopt},
                     {"ASAN_OPTIONS", "detect_leaks=0"},
                     {"PATH", bin().string() + ":/usr/sbin:/usr/bin:/bin"}};
    for (auto& [k, v] : extra) o.env_changes[k] = v;
    o.timeout = 60s;
    return j8::process::run_capture(args, o);
  }
  // This account, seen from inside as uid 1000: a normal user's run.
  const std::vector<std::string> as_user_ = {"unshare", "-U", "--map-user=1000", "--map-group=1000"};
  j8::fs::test::TempDir temp_;
  std::uint16_t port_ = j8::e2e::free_port();
};

TEST_F(UninstallTest, ListsThenRemovesInTwoPassesAndRemovesAPlantedLinkAsALink) {
  auto listing = j8({"uninstall", "--dry-run"}, as_user_);
  ASSERT_EQ(listing.status.code, 0) << listing.err;
  auto units = home() / ".config" / "systemd" / "user";
  for (std::string line :
       std::vector<std::string>{"J8 would be removed from this computer. Nothing is changed by --dry-run.\n",
        "  would remove   stop j8d.service\n",
        "  would remove   remove j8d.service  " + (units / "j8d.service").string() + "\n",
        "  would remove   remove the j8 command link  " + (home() / ".local/bin/j8").string() + "\n",
        "  would remove   remove J8's data directory  " + data().string() + "\n",
        "  would remove   remove Z8 Ozez's folder  " + (home() / ".j8code").string() + "\n"}) {
    EXPECT_NE(listing.out.find(line), std::string::npos) << line << listing.out;
  }
  EXPECT_EQ(listing.out.find("j8-server.service"), std::string::npos) << "only what exists is listed";
  EXPECT_TRUE(stdfs::exists(data()));

  auto asked = j8({"uninstall"}, as_user_);
  EXPECT_EQ(asked.status.code, 1);
  EXPECT_NE(asked.err.find("this is not an interactive terminal: run `j8 uninstall --yes`"), std::string::npos)
      << asked.err;
  EXPECT_TRUE(stdfs::exists(data()));

  // Root's pass for another account (sudo) touches only the system pieces,
  // none of which are here.
  auto system = j8({"uninstall", "--yes"}, {"unshare", "-r"}, {{"SUDO_USER", "j8owner"}});
  EXPECT_EQ(system.status.code, 0) << system.out << system.err;
  EXPECT_NE(system.out.find("This run has administrator rights, so it only touches the system pieces"),
            std::string::npos);
  EXPECT_NE(system.out.find("The system pieces are done. Now run `j8 uninstall --yes` as your normal user"),
            std::string::npos);
  EXPECT_TRUE(stdfs::exists(data()));

  auto r = j8({"uninstall", "--yes"}, as_user_);
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  done      stop j8d.service\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  kept      remove the enable link of j8-sunshine.service: a file of that name is not J8's link\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\nJ8 has been removed from this computer.\n"), std::string::npos) << r.out;
  EXPECT_EQ(slurp(bin() / "systemctl.args"), "--user disable --now j8d.service\n--user daemon-reload\n");
  for (const stdfs::path& gone : std::vector<stdfs::path>{units / "j8d.service", units / "default.target.wants" / "j8d.service", data(), home() / ".j8",
                    home() / ".local/bin/j8", home() / ".j8code"}) {
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(gone))) << gone;
  }
  EXPECT_EQ(slurp(precious() / "keep.txt"), "mine") << "the link's target is not J8's";
}

TEST_F(UninstallTest, KeepDataKeepsSettingsAndLogs) {
  auto r = j8({"uninstall", "--yes", "--keep-data"}, as_user_);
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  done      remove J8's data except settings and logs (settings and logs kept)\n"),
            std::string::npos)
      << r.out;
  for (auto kept : {"config.json", "awake.json", "audit.log"}) EXPECT_TRUE(stdfs::exists(data() / kept)) << kept;
  EXPECT_FALSE(stdfs::exists(data() / "peers.json"));
}

// The daemon runs although no service manager answers (it was started in a
// terminal, or systemd has no user instance here): uninstall stops it, and
// takes the program its unit ran, the builds kept by updates, the runtime
// folder and the emptied unit folders with the rest.
TEST_F(UninstallTest, StopsTheDaemonThatNoServiceManagerStoppedAndRemovesItsProgram) {
  j8::e2e::write_script(bin(), "systemctl", "echo 'Failed to connect to bus: No medium found' >&2\nexit 1");
  const auto units = home() / ".config" / "systemd" / "user";
  const auto programs = home() / ".local" / "lib" / "j8";
  stdfs::create_directories(programs);
  for (auto n : {"j8", ".j8.prev", "j8.old"}) std::ofstream(programs / n) << "build";
  std::ofstream(units / "j8d.service", std::ios::trunc) << "[Service]\nExecStart=\"" << (programs / "j8").string()
                                                       << "\" daemon --no-console\n";
  stdfs::remove(units / "default.target.wants" / "j8-sunshine.service");
  j8::e2e::Daemon d(home() / ".config", std::to_string(port_));
  d.env["HOME"] = home().string();
  d.env["XDG_RUNTIME_DIR"] = runtime().parent_path().string();
  d.env["PATH"] = bin().string() + ":/usr/bin:/bin";
  d.start();
  ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
  ASSERT_TRUE(stdfs::exists(runtime()));

  // As this account itself (the processes of an outer namespace are not ours
  // to inspect from inside one): a normal user's run, or root's own.
  auto listing = j8({"uninstall", "--dry-run"}, {});
  EXPECT_NE(listing.out.find("  would remove   stop the running j8 daemon\n"), std::string::npos) << listing.out;
  auto r = j8({"uninstall", "--yes"}, {});
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  done      stop the running j8 daemon (pid " + std::to_string(d.pid()) + ")\n"),
            std::string::npos)
      << r.out;
  EXPECT_TRUE(d.wait_exit(10s)) << "the daemon still runs";
  EXPECT_NE(r.out.find("\nJ8 has been removed from this computer.\n"), std::string::npos) << r.out;
  for (const stdfs::path& gone : {data(), programs / "j8", programs / ".j8.prev", programs / "j8.old", runtime(),
                                  units, home() / ".config" / "systemd"}) {
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(gone))) << gone;
  }
}

// Root removing root's own J8 (a root shell: no sudo, root's home) is one
// pass that finds and removes everything, not a system pass that finds nothing.
TEST_F(UninstallTest, RootsOwnInstallIsFoundAndRemovedInOnePass) {
  const std::vector<std::string> as_root = {"unshare", "-r"};
  auto listing = j8({"uninstall", "--dry-run"}, as_root);
  EXPECT_EQ(listing.status.code, 0) << listing.err;
  EXPECT_EQ(listing.out.find("This run has administrator rights"), std::string::npos) << listing.out;
  EXPECT_EQ(listing.out.find("(nothing of J8 was found)"), std::string::npos) << listing.out;
  EXPECT_NE(listing.out.find("  would remove   remove J8's data directory  " + data().string() + "\n"),
            std::string::npos)
      << listing.out;
  // In a network namespace of its own, with the table that a root install adds.
  auto r = j8({"uninstall", "--yes"},
              {"unshare", "-rn", "sh", "-c",
               "nft add table inet j8d_tailnet_only && \"$0\" \"$@\" && ! nft list table inet j8d_tailnet_only "
               "2>/dev/null"});
  EXPECT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("  done      remove the nftables table j8d_tailnet_only\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("as your normal user"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nJ8 has been removed from this computer.\n"), std::string::npos) << r.out;
  EXPECT_FALSE(stdfs::exists(data()));
  EXPECT_FALSE(stdfs::exists(home() / ".config" / "systemd" / "user" / "j8d.service"));
}

// Without a home folder below the root nothing is planned, so nothing under
// the root can be taken for J8's.
TEST_F(UninstallTest, AHomeThatIsNotAFolderBelowTheRootRemovesNothing) {
  for (std::optional<std::string> h : {std::optional<std::string>("/"), std::optional<std::string>("//"),
                                       std::optional<std::string>("home/j8owner"), std::optional<std::string>()}) {
    j8::process::CaptureOptions o;
    o.env_changes = {{"HOME", h}, {"XDG_CONFIG_HOME", (home() / ".config").string()}, {"ASAN_OPTIONS", "detect_leaks=0"},
                     {"PATH", bin().string() + ":/usr/bin:/bin"}};
    o.timeout = 60s;
    auto r = j8::process::run_capture({"unshare", "-U", "--map-user=1000", "--map-group=1000", J8_PROGRAM, "uninstall",
                                       "--yes"},
                                      o);
    EXPECT_EQ(r.status.code, 1) << h.value_or("(unset)");
    EXPECT_EQ(r.err, "Error: cannot tell where this account's home folder is; not removing anything\n")
        << h.value_or("(unset)");
    EXPECT_TRUE(stdfs::exists(data() / "config.json"));
  }
}

}  // namespace

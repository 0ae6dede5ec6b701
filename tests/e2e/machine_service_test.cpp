// The login task and the readiness report through the real `j8`: the
// systemd user unit it writes (checked by `systemd-analyze verify`), the
// systemctl and loginctl calls (stand-ins that record their arguments; one
// starts the real daemon), the nftables rule inside a namespace of its own,
// `j8 doctor` beside GET /v1/doctor, and the permissions report.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/support/test_files.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace bj = boost::json;
using namespace std::chrono_literals;
using j8::test_files::slurp;

// Gives each test a root folder that serves as home, configuration and runtime directory, with
// scripts in bin() in place of the system's service tools. No test touches the real user's units.
class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stdfs::create_directories(root() / "run");
    // A runtime directory is meant to be its owner's alone, so it gets mode 0700 whatever the
    // umask is.
    stdfs::permissions(root() / "run", stdfs::perms::owner_all);
    j8::e2e::write_script(bin(), "pkcheck", "exit 0");
    // Stay awake cannot take its lock with this script, which is why the reports below show it as
    // a warning.
    j8::e2e::write_script(bin(), "systemd-inhibit", "exit 1");
    // The script finds its own folder through $0, so the arguments are collected beside it
    // wherever the temporary folder lies. Calls are appended, one per line.
    j8::e2e::write_script(bin(), "loginctl", "echo \"$@\" >> \"$(dirname \"$0\")/loginctl.args\"");
    // By default a restart succeeds and starts nothing; a test that needs a daemon calls
    // systemctl() again, which replaces the script.
    systemctl("");
  }
  void TearDown() override {
    // Written by the restart script of the test that starts a daemon. In the other tests the file
    // does not exist and both loops do nothing.
    std::ifstream pids(root() / "daemon.pid");
    // The negative number signals a whole process group. The daemon was started through setsid and
    // leads its own group, so its helpers are reached too.
    for (pid_t pid; pids >> pid;) ::kill(-pid, SIGTERM);
    // Half a second for an orderly end; what is left after that is killed. The file is read a
    // second time because the first stream has reached its end.
    std::this_thread::sleep_for(500ms);
    std::ifstream again(root() / "daemon.pid");
    for (pid_t pid; again >> pid;) ::kill(-pid, SIGKILL);
  }
  // A systemctl that records its arguments and runs `restart` as given.
  void systemctl(std::string restart) {
    // The program calls "systemctl --user VERB ...", so the verb is $2. Just the restart verb runs
    // the given command, and the script exits 0 in each case, even when that command fails.
    j8::e2e::write_script(bin(), "systemctl",
                          "echo \"$@\" >> \"$(dirname \"$0\")/systemctl.args\"\n"
                          "case \"$2\" in restart) " +
                              (restart.empty() ? std::string("true") : restart) + " ;; esac\nexit 0\n");
  }
  stdfs::path root() const { return temp_.path(); }
  stdfs::path bin() const { return root() / "bin"; }
  // Shared by each j8() call, so that separate runs see the same folders and port. bin() leads the
  // PATH so that the scripts win, and USER is the name expected in the enable-linger call.
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XDG_CONFIG_HOME", root().string()},
            {"XDG_RUNTIME_DIR", (root() / "run").string()},
            {"HOME", root().string()},
            {"USER", "j8owner"},
            {"J8_DAEMON_PORT", std::to_string(port_)},
            {"J8_CONNECT_ONLY", std::nullopt},
            {"J8_LOG", std::nullopt},
            {"J8_RELEASE_TEST_PUBLIC_KEY", std::nullopt},
            {"J8_NO_NOTIFY", "1"},
            {"ASAN_OPTIONS", "detect_leaks=0"},
            {"PATH", bin().string() + ":/usr/sbin:/usr/bin:/bin"}};
  }
  // The program is put in front of its arguments first and the wrapper in front of both
  // afterwards, giving wrapper, program, arguments. The timeout is generous because install may
  // wait for a daemon to answer.
  j8::process::CaptureResult j8(std::vector<std::string> args, std::vector<std::string> wrap = {}) {
    args.insert(args.begin(), J8_PROGRAM);
    args.insert(args.begin(), wrap.begin(), wrap.end());
    j8::process::CaptureOptions o;
    o.env_changes = env();
    o.timeout = 120s;
    return j8::process::run_capture(args, o);
  }
  j8::e2e::CurlAnswer curl(const std::string& method, const std::string& path) {
    return j8::e2e::curl_answer(j8::e2e::run({"curl", "-s", "-m", "30", "-w", "\n%{http_code}", "-X", method,
                                              "http://127.0.0.1:" + std::to_string(port_) + path})
                                    .out);
  }
  // Follows from XDG_CONFIG_HOME being root(): systemd looks for a user's units in systemd/user
  // below it.
  stdfs::path unit() const { return root() / "systemd" / "user" / "j8d.service"; }

  j8::fs::test::TempDir temp_;
  std::uint16_t port_ = j8::e2e::free_port();
};

TEST_F(ServiceTest, ServiceInstallWritesAUnitSystemdAcceptsAndStatusAndUninstallFollowIt) {
  auto r = j8({"service", "install"});
  ASSERT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.out.find("Installed the systemd user unit \"j8d.service\": j8d starts at login. Logs: " +
                       (root() / "J8" / "j8d.log").string()),
            std::string::npos)
      << r.out;
  // There is no tailscale script in bin() here, unlike in the nftables test, so install sets up no
  // firewall rule.
  EXPECT_NE(r.out.find("Connect-only: no Tailscale on this machine"), std::string::npos) << r.out;
  std::string text = slurp(unit());
  // The unit has to name the resolved path of the program, in quotes, so that a link or a blank in
  // the path does not break the start at login.
  EXPECT_NE(text.find("ExecStart=\"" + stdfs::canonical(J8_PROGRAM).string() + "\" daemon --no-console --log-file \"" +
                      (root() / "J8" / "j8d.log").string() + "\"\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("Restart=on-failure\n"), std::string::npos);
  auto verify = j8::e2e::run({"systemd-analyze", "verify", unit().string()});
  EXPECT_EQ(verify.status.code, 0) << verify.out << verify.err;
  // The exit code alone is not enough: systemd can warn about a line it ignores and still exit 0.
  EXPECT_EQ(verify.err, "");
  // The order matters. The first call finds out whether a user instance answers before anything is
  // written, and the reload has to come before enable and restart, or systemd would not know the
  // new unit.
  EXPECT_EQ(slurp(bin() / "systemctl.args"),
            "--user show-environment\n--user daemon-reload\n--user enable j8d.service\n--user restart j8d.service\n");
  // Lingering lets the user instance run from boot, without a login.
  EXPECT_EQ(slurp(bin() / "loginctl.args"), "enable-linger j8owner\n");

  auto status = j8({"service", "status"});
  EXPECT_EQ(status.status.code, 0) << status.err;
  auto gone = j8({"service", "uninstall"});
  EXPECT_EQ(gone.out, "Removed the systemd user unit \"j8d.service\".\n");
  EXPECT_FALSE(stdfs::exists(unit()));
  // The record still holds the calls made by install, so this looks for one line instead of
  // comparing the whole file. With --now, disable also stops the running unit.
  EXPECT_NE(slurp(bin() / "systemctl.args").find("--user disable --now j8d.service\n"), std::string::npos);
  // A second uninstall is not an error; it reports that there was nothing to remove.
  EXPECT_EQ(j8({"service", "uninstall"}).out, "The service was not installed.\n");
  EXPECT_EQ(j8({"service", "status"}).out, "The systemd user unit \"j8d.service\" is not installed.\n");
}

// No systemd user instance (a container, a root shell, SSH without
// lingering): install writes nothing and says what to do; with a unit file
// left, status and the doctor say that nothing starts it, and uninstall
// stops the daemon that runs without the service manager.
TEST_F(ServiceTest, WithoutAUserInstanceEachCommandSaysWhatIsTrueAndWhatToDo) {
  // Replaces the script from SetUp with one that fails on each call, using the words of the real
  // systemctl when there is no user bus.
  j8::e2e::write_script(bin(), "systemctl",
                        "echo \"$@\" >> \"$(dirname \"$0\")/systemctl.args\"\n"
                        "echo 'Failed to connect to bus: No medium found' >&2\nexit 1\n");
  // The clause shared by the messages below. It quotes systemctl's error without its newline, so
  // it fits into the middle of a sentence.
  const std::string no_manager =
      "this account's systemd user instance does not answer (`systemctl --user` said: Failed to connect to bus: No "
      "medium found)";
  auto install = j8({"install"});
  EXPECT_EQ(install.status.code, 1);
  EXPECT_EQ(install.err, "Error: " + no_manager +
                             ", so j8d cannot be set up to start at login here; start the daemon yourself with `j8 "
                             "daemon`, or give this account a user instance that starts at boot with `loginctl "
                             "enable-linger` and run `j8 install` again\n");
  // The user instance is asked before the unit is written, so a failed install leaves nothing
  // behind that looks installed.
  EXPECT_FALSE(stdfs::exists(unit()));

  // Put there by hand, since install refuses here. It stands for a unit left from a time when the
  // user instance still answered.
  stdfs::create_directories(unit().parent_path());
  std::ofstream(unit()) << "[Service]\nExecStart=\"" << J8_PROGRAM << "\" daemon\n";
  auto status = j8({"service", "status"});
  EXPECT_EQ(status.status.code, 1);
  EXPECT_EQ(status.out, "The systemd user unit \"j8d.service\" is installed at " + unit().string() + ", but " +
                            no_manager + ": nothing starts it at login.\nj8d is not running.\n");
  auto doctor = j8({"doctor"});
  EXPECT_NE(doctor.out.find("  [FAIL   ] j8d starts at login: the unit file " + unit().string() + " is installed, but " +
                            no_manager + ", so nothing starts j8d at login or after a reboot\n      fix: loginctl "
                                         "enable-linger \"$USER\", then j8 install (or start j8d yourself with `j8 "
                                         "daemon`)\n"),
            std::string::npos)
      << doctor.out;

  // Uses the same root, port and runtime folder as the j8() calls, which is how those commands
  // find this daemon. Its environment has to be complete before start().
  j8::e2e::Daemon d(root(), std::to_string(port_));
  d.env["PATH"] = bin().string() + ":/usr/bin:/bin";
  d.env["XDG_RUNTIME_DIR"] = (root() / "run").string();
  d.start();
  ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
  auto running = j8({"service", "status"});
  EXPECT_NE(running.out.find("j8d runs as pid " + std::to_string(d.pid()) + ", started outside the service manager.\n"),
            std::string::npos)
      << running.out;
  // The failing systemctl call must not stop the uninstall: the file is removed, the failure is
  // reported, the daemon is stopped by its pid, and the exit code is still 0.
  auto gone = j8({"service", "uninstall"});
  EXPECT_EQ(gone.status.code, 0) << gone.err;
  EXPECT_EQ(gone.out, "Removed the systemd user unit \"j8d.service\".\n`systemctl --user disable --now j8d.service` "
                      "failed: Failed to connect to bus: No medium found\nStopped j8d (pid " +
                          std::to_string(d.pid()) + "), which was still running.\n");
  // The message says that the daemon was stopped; this checks it on the process itself, with ten
  // seconds to end.
  EXPECT_TRUE(d.wait_exit(10s)) << "the daemon still runs";
  EXPECT_FALSE(stdfs::exists(unit()));
}

// A link planted where the unit's folder goes, or a folder others may
// write to, gets the install refused before any unit is written.
TEST_F(ServiceTest, InstallRefusesAPlantedLinkOrAnOpenUnitFolder) {
  // The link's target already has a user folder, so a program that followed the link would succeed
  // in writing there. That is what gives the check on elsewhere its meaning.
  stdfs::create_directories(root() / "elsewhere" / "user");
  stdfs::create_directory_symlink(root() / "elsewhere", root() / "systemd");
  auto r = j8({"service", "install"});
  EXPECT_EQ(r.status.code, 1) << r.out << r.err;
  // The refusal names the link itself, one level above the folder that would hold the unit, so the
  // parents are examined too.
  EXPECT_NE(r.err.find("refusing to write the unit: " + (root() / "systemd").string() + " is a link"), std::string::npos)
      << r.err;
  EXPECT_FALSE(stdfs::exists(root() / "elsewhere" / "user" / "j8d.service"));

  // Removes the link and leaves its target alone. The path has to be free before a real folder can
  // be made there.
  stdfs::remove(root() / "systemd");
  stdfs::create_directories(root() / "systemd" / "user");
  // Adds the bit for others to the existing mode. Anyone able to write here could swap the unit
  // and so choose what runs at login.
  stdfs::permissions(root() / "systemd" / "user", stdfs::perms::others_write, stdfs::perm_options::add);
  r = j8({"service", "install"});
  EXPECT_EQ(r.status.code, 1) << r.out << r.err;
  EXPECT_NE(r.err.find("refusing to write the unit: "), std::string::npos) << r.err;
  EXPECT_FALSE(stdfs::exists(unit()));
}

TEST_F(ServiceTest, WithTailscaleTheRuleIsAnNftablesTableThatOnlyTheTailnetPasses) {
  // A tailscale that is present but fails is enough for install to set up the rule instead of
  // going connect-only.
  j8::e2e::write_script(bin(), "tailscale", "exit 1");
  // A user and network namespace of its own: root there, the host's rules untouched.
  auto r = j8::e2e::run({"unshare", "-rn", "sh", "-c",
                         "export XDG_CONFIG_HOME='" + root().string() + "' HOME='" + root().string() +
                             "' XDG_RUNTIME_DIR='" + (root() / "run").string() + "' J8_DAEMON_PORT=" +
                             std::to_string(port_) + " PATH='" + bin().string() +
                             ":/usr/sbin:/usr/bin:/bin' ASAN_OPTIONS=detect_leaks=0; unset J8_CONNECT_ONLY; '" +
                             J8_PROGRAM + "' service install && nft list table inet j8d_tailnet_only"},
                        60s);
  // The table lives in the namespace, which ends with its shell, so nft has to list it in the same
  // command. The output therefore holds install's message followed by nft's listing, and the
  // checks below search both.
  ASSERT_EQ(r.status.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Firewall: nftables table \"j8d_tailnet_only\" (\"J8 Daemon (tailnet only)\") lets only the "
                       "tailnet (100.64.0.0/10) reach port " +
                       std::to_string(port_)),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("tcp dport " + std::to_string(port_) + " iifname != \"lo\" ip saddr != 100.64.0.0/10 drop"),
            std::string::npos)
      << r.out;
}

TEST_F(ServiceTest, InstallWaitsForTheDaemonItStartedAndDoctorAgreesWithTheRoute) {
  // `restart` starts the real daemon, as systemd would.
  systemctl("setsid \"$J8_PROGRAM\" daemon >> \"$(dirname \"$0\")/../daemon.err\" 2>&1 & echo $! >> \"$(dirname "
            "\"$0\")/../daemon.pid\"");
  // Called without the j8() helper because the restart script needs one more variable, J8_PROGRAM.
  // It is a child of install and inherits the environment given here.
  auto install_env = env();
  auto r = [&] {
    std::vector<std::string> args = {J8_PROGRAM, "install"};
    j8::process::CaptureOptions o;
    o.env_changes = install_env;
    o.env_changes["J8_PROGRAM"] = J8_PROGRAM;
    o.timeout = 120s;
    return j8::process::run_capture(args, o);
  }();
  // On failure this also prints what the daemon wrote to daemon.err, as install's own output would
  // not show why it did not start.
  ASSERT_EQ(r.status.code, 0) << r.out << r.err << slurp(root() / "daemon.err");
  // This build has no release key (none is given in the environment either).
  EXPECT_NE(r.out.find("Stay awake is on by default (turn it off with `j8 awake off`); automatic updates are off: this "
                       "build has no release key, so it does not update itself.\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  [WARN   ] updates itself: automatic updates are off: this build has no release key, so it "
                       "does not update itself\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("Will this machine come back controllable after a restart?\n  [ok     ] j8d starts at login: "
                       "the systemd user unit \"j8d.service\" runs j8d at login\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[WARN   ] stays awake: stay awake is on but not holding right now"), std::string::npos) << r.out;
  // Install prints the checks without the closing verdict, which "j8 doctor" adds further down.
  EXPECT_EQ(r.out.find("Overall:"), std::string::npos);

  auto route = curl("GET", "/v1/doctor");
  ASSERT_EQ(route.status, 200) << route.body;
  auto doctor = j8({"doctor", "--json"});
  // Compared as parsed JSON, so spacing and the order of keys do not count. The two reports come
  // from separate calls, so a check's text must not hold anything that changes from one moment to
  // the next.
  EXPECT_EQ(bj::parse(doctor.out), bj::parse(route.body)) << doctor.out << route.body;
  auto checks = bj::parse(route.body).at("checks").as_array();
  std::vector<std::string> ids;
  for (const auto& c : checks) ids.emplace_back(c.at("id").as_string());
  // Comparing whole vectors fixes the order of the checks as well as their names; a new check has
  // to be added here.
  EXPECT_EQ(ids, (std::vector<std::string>{"service", "autologin", "screen_lock", "tailscale", "awake", "computer_use",
                                           "auto_update", "state_integrity", "presence"}));
  // No Tailscale here: the daemon runs connect-only, where Tailscale is not
  // needed, so its absence fails nothing (the awake and update lines warn).
  EXPECT_EQ(bj::parse(route.body).at("status"), "warn");
  // Warnings leave the exit code at 0. A failed check makes it 1, as the security files test below
  // shows.
  EXPECT_EQ(doctor.status.code, 0) << doctor.err;
  auto shown = j8({"doctor"});
  EXPECT_NE(shown.out.find("  [ok     ] Tailscale is connected and its key does not expire soon: not needed: j8d runs "
                           "connect-only (listening on 127.0.0.1, reached through R8 Aririre); Tailscale is not "
                           "reachable: "),
            std::string::npos)
      << shown.out;
  EXPECT_NE(shown.out.find("\nOverall: Warn\n"), std::string::npos);

  auto perms = j8({"permissions"});
  EXPECT_EQ(perms.out, "This operating system has no per-app screen or accessibility switches; nothing to set up.\n");
  auto pjson = j8({"permissions", "--json"});
  // As with the doctor, the command and the route have to give the same report.
  EXPECT_EQ(bj::parse(pjson.out), bj::parse(curl("GET", "/v1/permissions").body));
  EXPECT_EQ(bj::parse(pjson.out).at("os"), "linux");
  EXPECT_EQ(bj::parse(pjson.out).at("accessibility"), "n/a");
}

// The doctor's confirmation check asks polkit (without showing anything):
// one that answers, yes or "a password is needed", is ok; one without its
// system bus (pkcheck's own words, as on a host without one) is a warning
// that says why approvals are refused. A daemon whose stay-awake is off is
// told the command that turns it on.
TEST(DoctorChecks, PolkitMustAnswerAndFixesNameRealCommands) {
  // The pkcheck field is the body of the script. The detail is compared by its end, so the check
  // may put other words in front of it.
  struct Case {
    std::string pkcheck;
    std::string status, detail_end;
  } cases[] = {
      {"exit 0", "ok", "confirmed with: polkit (the account password)"},
      {"echo 'Not authorized.' >&2; exit 2", "ok", "confirmed with: polkit (the account password)"},
      {"echo 'Error getting authority: Error initializing authority: Could not connect: No such file or directory' >&2; "
       "exit 126",
       "warn",
       "confirmed with: polkit (the account password), but it cannot confirm anything now: polkit's service did not "
       "answer (Error getting authority: Error initializing authority: Could not connect: No such file or directory)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pkcheck);
    // A new home and daemon for each case, since the pkcheck script differs. The folder is
    // declared before the daemon and therefore outlives it at the end of the round.
    j8::fs::test::TempDir home;
    j8::e2e::write_script(home.path() / "bin", "pkcheck", c.pkcheck);
    j8::e2e::write_script(home.path() / "bin", "systemd-inhibit", "exit 1");
    stdfs::create_directories(home.path() / "J8");
    stdfs::permissions(home.path() / "J8", stdfs::perms::owner_all);
    // Has to be in place before the daemon starts, so that it comes up with stay awake turned off.
    // That state is what makes "j8 awake on" the expected fix below.
    std::ofstream(home.path() / "J8" / "awake.json") << R"({"enabled":false,"until":null,"battery_floor":20})";
    const std::uint16_t port = j8::e2e::free_port();
    j8::e2e::Daemon d(home.path(), std::to_string(port));
    d.env["PATH"] = (home.path() / "bin").string() + ":/usr/bin:/bin";
    d.start();
    ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
    auto a = j8::e2e::curl_answer(j8::e2e::run({"curl", "-s", "-m", "30", "-w", "\n%{http_code}",
                                                "http://127.0.0.1:" + std::to_string(port) + "/v1/doctor"})
                                      .out);
    ASSERT_EQ(a.status, 200) << a.body;
    const bj::value report = bj::parse(a.body);
    for (const auto& check : report.at("checks").as_array()) {
      if (check.at("id") == "presence") {
        // Exit 2 with "Not authorized." still counts as ok: polkit did answer. Exit 126 with a
        // connection error means that nobody was there to ask.
        EXPECT_EQ(check.at("status"), bj::value(c.status)) << check;
        EXPECT_TRUE(std::string(check.at("detail").as_string()).ends_with(c.detail_end)) << check;
      }
      if (check.at("id") == "awake") EXPECT_EQ(check.at("fix"), "j8 awake on") << check;
      if (check.at("id") == "computer_use") {
        EXPECT_EQ(std::string(check.at("fix").as_string()).find("remote/j8d"), std::string::npos) << check;
      }
    }
  }
}

// The systemctl script from SetUp accepts the restart and starts nothing, so install waits for a
// daemon that does not come. It still prints what it can find out by itself before it fails.
TEST_F(ServiceTest, InstallWhoseDaemonNeverAnswersFailsAfterTheLocalReport) {
  auto r = j8({"install"});
  EXPECT_EQ(r.status.code, 1);
  EXPECT_NE(r.out.find("  [unknown] stays awake: the daemon did not answer"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("the daemon did not answer"), std::string::npos) << r.err;
  auto doctor = j8({"doctor"});
  EXPECT_NE(doctor.err.find("(the j8 daemon on this machine did not answer: "), std::string::npos) << doctor.err;
  // Without the daemon the doctor falls back to its local checks: the confirmation check is left
  // out, and computer control is reported as unknown, not as failed.
  EXPECT_EQ(doctor.out.find("presence"), std::string::npos);
  EXPECT_NE(doctor.out.find("[unknown] computer control is ready"), std::string::npos) << doctor.out;
}

// Outside edits of the security files, refused by the daemon's guard while
// it runs, fail the doctor's state_integrity check, which names the latest.
TEST(DoctorSecurityFiles, RefusedOutsideEditsFailTheCheckAndNameTheLatest) {
  j8::fs::test::TempDir home;
  const stdfs::path data = home.path() / "J8";
  j8::e2e::write_script(home.path() / "bin", "systemd-inhibit", "exit 1");
  const std::uint16_t port = j8::e2e::free_port();
  j8::e2e::Daemon d(home.path(), std::to_string(port));
  d.env["PATH"] = (home.path() / "bin").string() + ":/usr/bin:/bin";
  d.env["J8_NO_NOTIFY"] = "1";
  d.start();
  ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
  // Asks the daemon again on each call and returns a copy of the check, because the parsed report
  // ends with the call. If the check is absent, the empty object makes the caller's at("status")
  // throw, which ends the test.
  auto state_integrity = [&] {
    auto a = j8::e2e::curl_answer(
        j8::e2e::run({"curl", "-s", "-m", "30", "-w", "\n%{http_code}", "http://127.0.0.1:" + std::to_string(port) + "/v1/doctor"})
            .out);
    EXPECT_EQ(a.status, 200) << a.body;
    const bj::value report = bj::parse(a.body);
    for (const auto& c : report.at("checks").as_array())
      if (c.at("id") == "state_integrity") return c.as_object();
    ADD_FAILURE() << a.body;
    return bj::object{};
  };
  // Taken before the edits, so that the failures below can be put down to them.
  EXPECT_NE(state_integrity().at("status"), "fail");

  struct Case {
    std::string file, kind;
    // The count since the daemon started, not per file, so the second case expects 2.
    std::size_t count;
  };
  const Case cases[] = {{"policy.json", "policy", 1}, {"approvers.json", "approvers", 2}};
  for (const auto& c : cases) {
    // Written straight to disk without the daemon's knowledge, as an editor or another program
    // would do it.
    std::ofstream(data / c.file, std::ios::trunc) << R"({"default":{"run":"allow"}})";
    // The guard notices the edit some time after it was made. Asking the doctor before this log
    // line could still get the earlier report.
    ASSERT_TRUE(d.wait_for(c.kind + " file refused")) << d.log();
    auto check = state_integrity();
    EXPECT_EQ(check.at("status"), "fail") << check;
    const std::string detail(check.at("detail").as_string());
    const std::string expected = std::to_string(c.count) + " outside change(s) refused since start; last: the " + c.kind +
                                 " file at " + (data / c.file).string() + " (";
    // With a start position of 0, rfind can match just at the beginning, so this checks that the
    // detail starts with the expected text. What follows the opening bracket is left open.
    EXPECT_EQ(detail.rfind(expected, 0), 0u) << detail;
    EXPECT_NE(detail.find("); the previous settings stayed in force and the file was moved to " +
                          (data / c.file).string() + ".tampered"),
              std::string::npos)
        << detail;
    // The refused file is kept for the user to look at, for example as policy.json.tampered, and
    // is not deleted.
    EXPECT_TRUE(stdfs::exists(data / (c.file + ".tampered")));
  }
  // This test has no fixture, so the command line program needs its own settings to reach the same
  // daemon: the same configuration folder and port.
  j8::process::CaptureOptions o;
  o.env_changes = {{"XDG_CONFIG_HOME", home.path().string()}, {"XDG_RUNTIME_DIR", (home.path() / "run").string()},
                   {"J8_DAEMON_PORT", std::to_string(port)}, {"ASAN_OPTIONS", "detect_leaks=0"}};
  o.timeout = 60s;
  auto shown = j8::process::run_capture({J8_PROGRAM, "doctor"}, o);
  EXPECT_EQ(shown.status.code, 1);
  // Two changes were refused, and the line names the approvers file because it came last.
  EXPECT_NE(shown.out.find("  [FAIL   ] J8's security files: 2 outside change(s) refused since start; last: the approvers file"),
            std::string::npos)
      << shown.out << shown.err;
  EXPECT_NE(shown.out.find("      fix: Find what changed it (another program running as you, or a hand edit)."),
            std::string::npos)
      << shown.out;
}

}  // namespace

// The presence check against a real polkit, as on a server or over SSH: the
// test starts a system bus and polkitd in a mount namespace of its own
// (/run/dbus and polkit's actions folder are tmpfs there, so the setuid
// password helper, which takes the bus only from its standard path, reaches
// ours), makes a user with a known password, and runs the daemon and j8 as
// that user. `j8 kill off` in a pseudo-terminal brings up polkit's text
// agent, and the password typed at its prompt releases the switch; a wrong
// one is refused; with no terminal, and with polkit gone, the refusal
// carries pkcheck's words and what to do. Needs root, as CI has.
#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>

#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/polkit.hpp"
#include "tests/e2e/support/pty_driver.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using j8::process::CaptureResult;

constexpr std::string_view kPassword = "Tr0ub4dor&3 presence";
constexpr std::string_view kPolicy = "vid.a8.r8o.confirm-presence.policy";

// A folder another account can reach: every folder above it lets others
// through. The machine's temporary folder may be closed to them (0700).
fs::path reachable_temp_folder() {
  for (fs::path base : {fs::temp_directory_path(), fs::path("/var/tmp")}) {
    bool open = true;
    for (fs::path p = base; open && p != p.parent_path(); p = p.parent_path()) {
      std::error_code ec;
      auto st = fs::status(p, ec);
      open = !ec && (st.permissions() & fs::perms::others_exec) != fs::perms::none;
    }
    if (open) return base;
  }
  return "/var/tmp";
}

class PresenceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::geteuid(), 0u) << "this test makes a user and a mount namespace: run it as root, as CI does";
    dir_ = reachable_temp_folder() / ("j8-e2e-presence-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home" / "run");
    make_user();
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(j8::e2e::run({"chown", "-R", user_ + ":" + user_, (dir_ / "home").string()}).status.code, 0);
    fs::permissions(dir_ / "home" / "run", fs::perms::owner_all);
    find_program_for_user();
    polkit_.emplace(dir_ / "polkit");
    ASSERT_EQ(polkit_->start(std::string(J8_SOURCE_DIR) + "/platform/linux/polkit/" + std::string(kPolicy)), "");
    port_ = std::to_string(j8::e2e::free_port());
    daemon_.emplace(dir_ / "home", port_);
    daemon_->argv = as_user({program_, "daemon", "--connect-only"});
    daemon_->env["HOME"] = (dir_ / "home").string();
    daemon_->start();
    for (int i = 0; i < 200; ++i) {
      if (!daemon_->alive()) break;
      if (j8::e2e::run(as_user({"curl", "-sf", "-o", "/dev/null", url("/v1/info")})).status.success()) return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "j8 daemon did not start: " << daemon_->drain();
  }

  void TearDown() override {
    if (daemon_) daemon_->stop(SIGTERM);
    daemon_.reset();
    polkit_.reset();
    if (!user_.empty()) j8::e2e::run({"userdel", "--force", user_});
    fs::remove_all(dir_);
  }

  // useradd with no home of its own; the password through chpasswd.
  void make_user() {
    user_ = "j8pres" + std::to_string(::getpid() % 1000000);
    auto add = j8::e2e::run({"useradd", "--no-create-home", "--home-dir", (dir_ / "home").string(), "--shell",
                             "/bin/sh", "--user-group", user_});
    ASSERT_EQ(add.status.code, 0) << add.err;
    j8::process::CaptureOptions o;
    o.stdin_data = user_ + ":" + std::string(kPassword) + "\n";
    auto pw = j8::process::run_capture({"chpasswd"}, o);
    ASSERT_EQ(pw.status.code, 0) << pw.err;
    const passwd* p = ::getpwnam(user_.c_str());
    ASSERT_TRUE(p);
    uid_ = p->pw_uid;
    gid_ = p->pw_gid;
  }

  // The j8 program where the user can run it: a copy when the build folder
  // is closed to other accounts.
  void find_program_for_user() {
    program_ = J8_PROGRAM;
    auto can = j8::e2e::run({"setpriv", "--reuid=" + std::to_string(uid_), "--regid=" + std::to_string(gid_),
                             "--clear-groups", "--", "test", "-x", program_});
    if (can.status.success()) return;
    fs::copy_file(program_, dir_ / "j8");
    program_ = (dir_ / "j8").string();
  }

  // `cmd` run inside the namespace as the test's user, with the daemon's
  // settings.
  std::vector<std::string> as_user(std::vector<std::string> cmd) const {
    std::vector<std::string> argv = {"setpriv",
                                     "--reuid=" + std::to_string(uid_),
                                     "--regid=" + std::to_string(gid_),
                                     "--clear-groups",
                                     "--",
                                     "env",
                                     "HOME=" + (dir_ / "home").string(),
                                     "USER=" + user_,
                                     "LOGNAME=" + user_,
                                     "PATH=" + path_,
                                     "XDG_CONFIG_HOME=" + (dir_ / "home").string(),
                                     "XDG_RUNTIME_DIR=" + (dir_ / "home" / "run").string(),
                                     "J8_DAEMON_PORT=" + port_,
                                     "J8_CONNECT_ONLY=1",
                                     "J8_NO_NOTIFY=1"};
    argv.insert(argv.end(), cmd.begin(), cmd.end());
    return polkit_->in_ns(std::move(argv));
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

  // j8 with no terminal: no agent can ask.
  CaptureResult j8(std::vector<std::string> args) {
    args.insert(args.begin(), program_);
    return j8::e2e::run(as_user(std::move(args)), 120s);
  }
  // What j8 run in a pseudo-terminal left there.
  struct TerminalRun {
    std::optional<int> code;  // none: it outlived the driver's patience
    std::string out;          // all the terminal showed
    bool released = false;    // nothing held the terminal at the end
    bool echo = false;        // the terminal echoed typing at the end
  };
  // j8 in a pseudo-terminal under a shell that leads the terminal's session
  // and outlives the command, as on a person's terminal: killing the command
  // does not hang up the terminal for what the command started, which then
  // puts it back in order. At polkit's prompt (with echo off) `password` is
  // typed, or with "!kill" the command is killed there; "" types nothing.
  TerminalRun j8_in_terminal(std::vector<std::string> args, std::string_view password) {
    args.insert(args.begin(), program_);
    std::vector<std::string> shell = {"/bin/sh", "-c", "\"$@\"; code=$?; sleep 2; exit $code", "sh"};
    for (auto& a : as_user(std::move(args))) shell.push_back(std::move(a));
    boost::json::array plan;
    if (!password.empty()) {
      plan.push_back(boost::json::object{{"output", "Password:"}, {"echo_off", true}, {"within", 100}, {"as", "prompt"}});
      if (password == "!kill")
        plan.push_back(boost::json::object{{"kill_command", "killed"}});
      else
        plan.push_back(boost::json::object{{"type", std::string(password) + "\n"}, {"as", "typed"}});
    }
    plan.push_back(boost::json::object{{"exit_within", 100}});
    plan.push_back(boost::json::object{{"released_within", 10}, {"as", "released"}});
    plan.push_back(boost::json::object{{"echo", "echo"}});
    auto r = j8::e2e::run(j8::e2e::pty_argv(plan, shell), 150s);
    EXPECT_TRUE(r.status.success()) << r.out << r.err;
    TerminalRun t;
    auto res = boost::json::parse(r.out).as_object();
    if (res.at("exit").is_int64()) t.code = static_cast<int>(res.at("exit").as_int64());
    t.out = std::string(res.at("out").as_string());
    t.released = res.at("released").as_bool();
    t.echo = res.at("echo").as_bool();
    return t;
  }
  bool engaged() {
    auto r = j8::e2e::run(as_user({"curl", "-s", url("/v1/info")}));
    EXPECT_NE(r.out.find("\"kill_switch\""), std::string::npos) << r.out << r.err;
    return r.out.find("\"kill_switch\":true") != std::string::npos;
  }

  fs::path dir_;
  std::string path_ = "/usr/bin:/bin";
  std::string user_;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  std::string program_;
  std::string port_;
  std::optional<j8::e2e::PolkitStandIn> polkit_;
  std::optional<j8::e2e::Daemon> daemon_;
};

// The switch is engaged without a question; releasing it asks for the
// account's password in the terminal the command runs in.
TEST_F(PresenceTest, KillOffAsksForTheAccountPasswordInTheTerminal) {
  struct Case {
    std::string name;
    std::string_view password;
    int code;
    std::string shows;
    bool engaged_after;
  } cases[] = {
      {"wrong password", "not the password", 1, "the person at the machine cancelled, or authentication failed",
       true},
      // The agent goes with its command and leaves the terminal echoing;
      // the driver ends only once nothing holds the terminal any more.
      {"command killed at the prompt", "!kill", 128 + SIGKILL, "Password:", true},
      {"the account's password", kPassword, 0, "kill switch released", false},
  };
  for (const auto& c : cases) {
    auto on = j8({"kill", "on"});
    ASSERT_EQ(on.status.code, 0) << on.out << on.err;
    ASSERT_TRUE(engaged());
    auto off = j8_in_terminal({"kill", "off"}, c.password);
    // polkit's own prompt, in this terminal, for the account itself.
    EXPECT_NE(off.out.find("J8 needs your password to confirm a security change."), std::string::npos)
        << c.name << ": " << off.out;
    EXPECT_NE(off.out.find("Authenticating as: " + user_), std::string::npos) << c.name << ": " << off.out;
    EXPECT_EQ(off.out.find(c.password), std::string::npos) << c.name << ": the password was echoed: " << off.out;
    EXPECT_EQ(off.code, c.code) << c.name << ": " << off.out << "\n" << daemon_->drain();
    EXPECT_NE(off.out.find(c.shows), std::string::npos) << c.name << ": " << off.out;
    EXPECT_TRUE(off.released) << c.name << ": " << off.out;
    EXPECT_TRUE(off.echo) << c.name << ": " << off.out;
    EXPECT_EQ(engaged(), c.engaged_after) << c.name;
  }
}

// pkttyagent tells j8 it is registered before it notes the terminal's
// settings and takes SIGTERM to put them back; on a busy machine a question
// asked in that gap reached its prompt first, and a kill there left the
// terminal without echo. A stand-in that is slow to take SIGTERM shows that
// j8 asks only once it does: ended as j8 ends, it was ready.
TEST_F(PresenceTest, TheQuestionWaitsUntilTheAgentCanPutTheTerminalBack) {
  auto bin = dir_ / "slow-agent";
  fs::create_directories(bin);
  {
    std::ofstream f(bin / "pkttyagent");
    f << "#!/usr/bin/python3\n"
         "import os, signal, sys, time\n"
         "log = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'log')\n"
         "def note(s):\n"
         "    with open(log, 'a') as f: f.write(s + '\\n')\n"
         "os.close(int(sys.argv[sys.argv.index('--notify-fd') + 1]))\n"
         "time.sleep(1)\n"
         "signal.signal(signal.SIGTERM, lambda *_: (note('put the terminal back'), os._exit(0)))\n"
         "note('ready')\n"
         "while True: signal.pause()\n";
  }
  fs::permissions(bin / "pkttyagent", fs::perms::owner_all);
  ASSERT_EQ(j8::e2e::run({"chown", "-R", user_ + ":" + user_, bin.string()}).status.code, 0);
  ASSERT_EQ(j8({"kill", "on"}).status.code, 0);
  path_ = bin.string() + ":/usr/bin:/bin";
  auto off = j8_in_terminal({"kill", "off"}, "");
  // No agent polkit knows of: refused, the switch stays.
  EXPECT_EQ(off.code, 1) << off.out;
  EXPECT_TRUE(off.released) << off.out;
  std::ifstream log(bin / "log");
  std::string said((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(said, "ready\nput the terminal back\n") << off.out;
  EXPECT_TRUE(engaged());
}

// Nothing can ask: the refusal gives pkcheck's own words and what to do, and
// the switch stays engaged.
TEST_F(PresenceTest, WhenNothingCanAskTheRefusalSaysWhyAndWhatToDo) {
  ASSERT_EQ(j8({"kill", "on"}).status.code, 0);
  struct Case {
    std::string name;
    bool terminal;
    bool polkit_running;
    std::vector<std::string> says;
  } cases[] = {
      {"no terminal", false, true,
       {"(presence_required)", "the desktop's password dialog could not be shown",
        "Authorization requires authentication but no agent is available",
        "run the j8 command in a terminal on "}},
      {"polkit gone, no terminal", false, false,
       {"polkit's service did not answer", "org.freedesktop.PolicyKit1", "sudo systemctl start polkit"}},
      {"polkit gone, in a terminal", true, false,
       {"polkit's service did not answer", "org.freedesktop.PolicyKit1", "sudo systemctl start polkit"}},
  };
  for (const auto& c : cases) {
    if (!c.polkit_running) polkit_->stop_polkitd();
    std::optional<int> code;
    std::string said;
    if (c.terminal) {
      auto off = j8_in_terminal({"kill", "off"}, "");
      code = off.code;
      said = off.out;
    } else {
      auto off = j8({"kill", "off"});
      code = off.status.code;
      said = off.out + off.err;
    }
    EXPECT_EQ(code, 1) << c.name << ": " << said;
    for (const auto& s : c.says) EXPECT_NE(said.find(s), std::string::npos) << c.name << ": no \"" << s << "\" in " << said;
    EXPECT_EQ(said.find("Password:"), std::string::npos) << c.name << ": " << said;
    EXPECT_TRUE(engaged()) << c.name;
  }
}

}  // namespace

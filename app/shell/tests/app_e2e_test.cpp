// The shell against real peers: the real j8 packed by gzip and checked
// against sha256sum; and j8_remote itself on an X server and session bus of
// the test's own, with the real daemon, driven by WebKitWebDriver and read
// by a StatusNotifierWatcher stand-in.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <future>
#include <set>
#include <sstream>

#include <boost/json.hpp>

#include "app/core/command.hpp"
#include "app/shell/cli.hpp"
#include "app/shell/commands.hpp"
#include "app/shell/setup.hpp"
#include "base/async/runtime.hpp"
#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/desktop.hpp"
#include "tests/e2e/support/own_network.hpp"
#include "tests/e2e/support/polkit.hpp"

namespace j8::app::shell {
namespace {

namespace json = boost::json;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using j8::fs::test::EnvVar;
using j8::fs::test::TempDir;

// A peer that goes away mid-write (the web driver, the app) fails the test
// with EPIPE: a SIGPIPE would end this process before the fixtures could end
// the X server and the daemon they started.
const bool kPipeSignalIgnored = [] {
  std::signal(SIGPIPE, SIG_IGN);
  return true;
}();

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The program on the fixture page, for the shell's own window tests; and the
// program with the page it ships.
std::string app_program() { return (stdfs::path(J8_BINARY_DIR) / "app/shell/j8_remote_fixture").string(); }
std::string real_app_program() { return (stdfs::path(J8_BINARY_DIR) / "app/shell/j8_remote").string(); }

// Every test of the binary runs in a network of its own, where the daemon
// may take the app's fixed port.
::testing::Environment* const kOwnNetwork = ::testing::AddGlobalTestEnvironment(new e2e::OwnNetwork);
std::string peer(const char* name) { return (stdfs::path(J8_SOURCE_DIR) / "app/shell/tests/peers" / name).string(); }

// sha256sum's word for the file.
std::string sha256sum(const stdfs::path& p) {
  auto r = e2e::run({"sha256sum", p.string()});
  EXPECT_TRUE(r.status.success()) << r.err;
  return r.out.substr(0, 64);
}

void gzip_to(const stdfs::path& from, const stdfs::path& to) {
  stdfs::create_directories(to.parent_path());
  auto r = e2e::run({"sh", "-c", "gzip -1 -c \"$0\" > \"$1\"", from.string(), to.string()}, 120s);
  ASSERT_TRUE(r.status.success()) << r.err;
}

class Yes : public Dialogs {
 public:
  explicit Yes(bool answer) : answer_(answer) {}
  boost::asio::awaitable<bool> confirm(Confirmation q) override {
    asked.push_back(q.title);
    co_return answer_;
  }
  std::vector<std::string> asked;

 private:
  bool answer_;
};

// The real j8, packed the way the app carries it, unpacked in-process.
class RealJ8 : public ::testing::Test {
 protected:
  void SetUp() override {
    program = J8_PROGRAM;
    digest = sha256sum(program);
    home = dir.path() / "home";
    stdfs::create_directories(home);
    gz = dir.path() / "res" / "j8-setup" / "j8.gz";
    gzip_to(program, gz);
  }
  TempDir dir;
  stdfs::path program, home, gz;
  std::string digest;
};

TEST_F(RealJ8, UnpackedProgramIsTheOneSha256sumNamesAndIsPlacedByItsDigest) {
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // A gzip on the search path is not the unpacker.
  stdfs::path marker = dir.path() / "gzip-ran";
  e2e::write_script(dir.path() / "bin", "gzip", "touch " + marker.string() + "\nexit 1\n");
  std::string path = (dir.path() / "bin").string();
  std::variant<StagedCli, std::string> staged;
  {
    EnvVar search("PATH", path.c_str());
    staged = unpack_cli({ResourceCli::Kind::gz, gz}, home, upper);
  }
  EXPECT_FALSE(stdfs::exists(marker));
  ASSERT_EQ(staged.index(), 0u) << std::get<1>(staged);
  StagedCli s = std::get<0>(staged);
  EXPECT_EQ(s.digest, digest);
  EXPECT_EQ(sha256sum(s.program), digest);
  EXPECT_TRUE(e2e::run({"cmp", s.program.string(), program.string()}).status.success());
  struct stat st {};
  ASSERT_EQ(::stat(s.program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0500u);
  ASSERT_EQ(::stat(s.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(s.folder, home / ".j8" / "runtime" / (".stage-" + std::to_string(::getpid())));

  auto placed = place_cli(s, home, "0.1.10-beta");
  ASSERT_EQ(placed.index(), 0u) << std::get<1>(placed);
  stdfs::path target = home / ".j8" / "runtime" / "0.1.10-beta" / ("j8-" + digest.substr(0, 16)) / "j8";
  EXPECT_EQ(std::get<0>(placed), target);
  EXPECT_FALSE(stdfs::exists(s.folder));
  EXPECT_EQ(find_installed_cli(home, ""), target);
  // A second placing of the same program reuses it.
  auto again = unpack_cli({ResourceCli::Kind::gz, gz}, home, digest);
  ASSERT_EQ(again.index(), 0u);
  EXPECT_EQ(std::get<0>(place_cli(std::get<0>(again), home, "0.1.10-beta")), target);
  EXPECT_FALSE(stdfs::exists(std::get<0>(again).folder));
  // The plain resource is copied the same way, and preferred.
  stdfs::copy_file(program, gz.parent_path() / "j8");
  auto res = bundled_cli_paths(dir.path() / "res");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->kind, ResourceCli::Kind::exe);
  auto plain = unpack_cli(*res, home, digest);
  ASSERT_EQ(plain.index(), 0u) << std::get<1>(plain);
  EXPECT_EQ(std::get<0>(plain).digest, digest);
}

TEST_F(RealJ8, TamperedOrBrokenImagesAreRefusedAndLeaveNoStagingFolder) {
  const std::string mismatch = "the j8 inside this app does not match the one it was built with; reinstall J8 Remote";
  const std::string broken = "gzip could not unpack the j8 inside this app";
  std::string packed = read_file(gz);
  // One byte of the program changed, packed again by gzip: a valid image of
  // another program.
  stdfs::path changed = dir.path() / "changed";
  stdfs::copy_file(program, changed);
  {
    std::fstream f(changed, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(4096);
    f.put('\x55');
  }
  stdfs::path other_gz = dir.path() / "other.gz";
  gzip_to(changed, other_gz);
  struct Row {
    std::string name;
    std::string bytes;
    std::string text;
  };
  const Row rows[] = {
      {"another program", read_file(other_gz), mismatch},
      {"cut short", packed.substr(0, packed.size() / 2), broken},
      {"not gzip", "plain text, not a gzip image", broken},
      {"empty", "", broken},
      {"flipped byte in the stream", [&] {
         std::string b = packed;
         b[b.size() / 2] ^= 0x40;
         return b;
       }(), broken},
  };
  for (const Row& r : rows) {
    stdfs::path image = dir.path() / "image.gz";
    std::ofstream(image, std::ios::binary | std::ios::trunc) << r.bytes;
    auto got = unpack_cli({ResourceCli::Kind::gz, image}, home, digest);
    ASSERT_EQ(got.index(), 1u) << r.name;
    EXPECT_EQ(std::get<1>(got), r.text) << r.name;
    EXPECT_FALSE(stdfs::exists(home / ".j8" / "runtime" / (".stage-" + std::to_string(::getpid())))) << r.name;
  }
  // The right image with a digest it was not built with.
  auto wrong = unpack_cli({ResourceCli::Kind::gz, gz}, home, std::string(64, '0'));
  ASSERT_EQ(wrong.index(), 1u);
  EXPECT_EQ(std::get<1>(wrong), mismatch);
}

TEST_F(RealJ8, FoldersThatAreLinksOrFilesAreRefused) {
  struct Row {
    std::string name;
    std::function<void(const stdfs::path& home)> plant;
    stdfs::path refused;
  };
  const Row rows[] = {
      {"link .j8", [&](const stdfs::path& h) { stdfs::create_directory_symlink(dir.path(), h / ".j8"); }, ".j8"},
      {"file runtime",
       [&](const stdfs::path& h) {
         stdfs::create_directories(h / ".j8");
         std::ofstream(h / ".j8" / "runtime") << "x";
       },
       ".j8/runtime"},
  };
  for (const Row& r : rows) {
    TempDir h;
    r.plant(h.path());
    auto got = unpack_cli({ResourceCli::Kind::gz, gz}, h.path(), digest);
    ASSERT_EQ(got.index(), 1u) << r.name;
    EXPECT_EQ(std::get<1>(got), (h.path() / r.refused).string() +
                                    " is a link or not a folder; J8 Remote will not install through it");
  }
}

// A program planted where the app looks is never run: only one whose digest
// is the built-in one, or the name of the folder it was placed in.
TEST_F(RealJ8, PlantedProgramsAreNotRun) {
  stdfs::path marker = dir.path() / "ran";
  std::string script = "#!/bin/sh\ntouch " + marker.string() + "\necho j8 9.9.9\n";
  e2e::write_script(home / ".local" / "bin", "j8", script);
  e2e::write_script(home / ".j8" / "runtime" / "9.9.9" / "j8-0123456789abcdef", "j8", script);
  e2e::write_script(dir.path() / "appdir", "j8", script);
  CliPlaces places{dir.path() / "appdir", home, digest};
  EXPECT_FALSE(locate_cli(places));
  EXPECT_FALSE(find_installed_cli(home, digest));

  async::Runtime runtime;
  AppContext app{&runtime, nullptr, nullptr};
  CommandTable table("j8remote-app://localhost");
  SetupPlaces sp{home, dir.path() / "res", digest, e2e::free_port()};
  ShellCommands shell(app, nullptr, sp, dir.path() / "appdir");
  shell.register_commands(table);
  auto call = [&](std::string_view name, json::object args) {
    std::promise<Outcome> p;
    table.dispatch({"main", "j8remote-app://localhost", true}, name, std::move(args), app,
                   [&](Outcome o) { p.set_value(std::move(o)); });
    return p.get_future().get();
  };
  Outcome status = call("j8_status", {});
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(json::serialize(status.value), R"({"found":false,"path":null,"bundled":false,"version":null})");
  EXPECT_FALSE(stdfs::exists(marker));

  // The real one in ~/.local/bin is run.
  stdfs::remove(home / ".local" / "bin" / "j8");
  stdfs::copy_file(program, home / ".local" / "bin" / "j8");
  status = call("j8_status", {});
  ASSERT_TRUE(status.ok) << status.error;
  EXPECT_EQ(status.value.as_object().at("path").as_string(), (home / ".local" / "bin" / "j8").string());
  EXPECT_TRUE(status.value.as_object().at("version").as_string().starts_with("j8 ")) << status.value;
  EXPECT_FALSE(stdfs::exists(marker));
}

// The whole set-up run from the packed image, as far as this machine lets
// it go: without a user systemd instance `j8 install` says why, and the
// status then sees the placed program.
TEST_F(RealJ8, SetupInstallRunsItsStepsFromThePackedImage) {
  stdfs::path config = home / ".config";
  EnvVar h("HOME", home.c_str());
  EnvVar x("XDG_CONFIG_HOME", config.c_str());
  std::string data_home = (home / ".local" / "share").string();
  EnvVar d("XDG_DATA_HOME", data_home.c_str());
  async::Runtime runtime;
  SetupPlaces places{home, dir.path() / "res", digest, e2e::free_port()};

  Yes no(false);
  try {
    runtime.block_on(setup_install(places, no));
    ADD_FAILURE();
  } catch (const CommandError& e) {
    EXPECT_EQ(e.text(), "cancelled: nothing was changed");
  }
  EXPECT_FALSE(stdfs::exists(config / "J8"));

  Yes yes(true);
  json::value result = runtime.block_on(setup_install(places, yes));
  ASSERT_EQ(yes.asked, std::vector<std::string>{"Set up J8 on this computer"});
  const json::array& steps = result.at("steps").as_array();
  std::vector<std::string> names;
  for (const auto& s : steps) names.emplace_back(s.at("step").as_string());
  ASSERT_GE(steps.size(), 5u) << result;
  EXPECT_EQ(names, (std::vector<std::string>{"settings", "unpack", "copy", "link", "install"})) << result;
  for (std::size_t i = 0; i < 4; ++i) EXPECT_TRUE(steps[i].at("ok").as_bool()) << result;
  EXPECT_EQ(steps[1].at("detail").as_string(), "j8 " + digest.substr(0, 12) + "...");
  stdfs::path placed(std::string(steps[2].at("detail").as_string()));
  EXPECT_EQ(sha256sum(placed), digest);
  EXPECT_EQ(placed.parent_path().filename().string(), "j8-" + digest.substr(0, 16));
  EXPECT_EQ(read_file(config / "J8" / "config.json"), "{\n  \"connect_only\": true\n}\n");
  EXPECT_EQ(read_file(config / "J8" / "connect.json"), "{\n  \"mode\": \"direct\"\n}\n");
  const json::object& status = result.at("status").as_object();
  if (steps[4].at("ok").as_bool()) {
    EXPECT_TRUE(stdfs::exists(config / "systemd" / "user" / "j8d.service"));
    EXPECT_TRUE(status.at("state") == "ready" || status.at("state") == "stopped") << result;
  } else {
    EXPECT_EQ(result.at("error"), steps[4].at("detail"));
    EXPECT_NE(steps[4].at("detail").as_string().find("systemd user instance"), std::string::npos) << result;
    EXPECT_EQ(status.at("state"), "stopped") << result;
    EXPECT_EQ(status.at("action"), "start") << result;
  }
  EXPECT_FALSE(result.at("ok").as_bool() && status.at("state") != "ready");
}

// What answers on the daemon's port decides the status: the real daemon, a
// web server of this account that is not J8, another account's listener.
TEST(SetupProbe, WhatAnswersOnTheDaemonsPortDecidesTheStatus) {
  TempDir dir;
  EnvVar h("HOME", dir.path().c_str());
  async::Runtime runtime;
  struct Row {
    std::string name;
    std::vector<std::string> server;  // {port} is the port
    std::string state;
  };
  const Row rows[] = {
      {"nothing", {}, "unsupported"},
      {"web server of this account", {"/usr/bin/python3", "-m", "http.server", "{port}", "--bind", "127.0.0.1"},
       "other_app_owns"},
      {"another account's listener",
       {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/python3", "-m", "http.server",
        "{port}", "--bind", "127.0.0.1", "--directory", "/"},
       "other_app_owns"},
      {"the real daemon", {"daemon"}, "ready"},
  };
  for (const Row& r : rows) {
    std::uint16_t port = e2e::free_port();
    process::Child server;
    std::optional<e2e::Daemon> daemon;
    if (r.server == std::vector<std::string>{"daemon"}) {
      daemon.emplace(dir.path() / "cfg", std::to_string(port));
      daemon->start();
      ASSERT_TRUE(daemon->wait_for("listening on http://")) << daemon->log();
    } else if (!r.server.empty()) {
      process::SpawnOptions o;
      for (std::string a : r.server) o.argv.push_back(a == "{port}" ? std::to_string(port) : a);
      o.out = process::Stdio::Null;
      o.err = process::Stdio::Null;
      server = process::spawn(o);
      for (int i = 0; i < 100 && e2e::curl_get(port, "/", 2s).status == 0; ++i) std::this_thread::sleep_for(100ms);
    }
    SetupPlaces places{dir.path(), dir.path() / "res", "", port};
    SetupFacts facts = runtime.block_on(gather_setup_facts(places));
    json::object status = build_setup_status(facts);
    EXPECT_EQ(status.at("state").as_string(), r.state) << r.name << " " << status;
    if (r.state == "ready") {
      EXPECT_EQ(status.at("daemon").at("version").as_string().find("0."), 0u) << status;
      EXPECT_EQ(status.at("daemon").at("kill_switch"), false) << status;
    }
    if (server.pid() > 0) {
      server.kill_group(SIGKILL);
      server.wait();
    }
  }
}

// j8_remote on a desktop of the test's own.
class AppDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = e2e::desktop::start_xvfb(display, "1600x1000x24");
    stdfs::create_directories(root.path() / "home");
    stdfs::create_directories(root.path() / "run");
    stdfs::permissions(root.path() / "run", stdfs::perms::owner_all);
    process::SpawnOptions bus;
    bus.argv = {"dbus-daemon", "--session", "--nofork", "--address=unix:path=" + (root.path() / "bus").string(),
                "--print-address=1"};
    bus.out = process::Stdio::Pipe;
    bus.err = process::Stdio::Null;
    bus.end_with_us = true;
    dbus = process::spawn(bus);
    bus_address = e2e::desktop::read_line(dbus.stdout_fd(), 20s);
    ASSERT_FALSE(bus_address.empty());
    env = {{"DISPLAY", display},
           {"DBUS_SESSION_BUS_ADDRESS", bus_address},
           {"HOME", (root.path() / "home").string()},
           {"XDG_CONFIG_HOME", (root.path() / "home" / ".config").string()},
           {"XDG_RUNTIME_DIR", (root.path() / "run").string()},
           {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
           {"NO_AT_BRIDGE", "1"},
           {"GTK_A11Y", "none"}};
  }
  void TearDown() override {
    for (auto* c : {&app, &second, &watcher, &driver, &dbus, &xvfb}) {
      if (c->pid() > 0 && !c->reaped()) {
        c->kill_group(SIGKILL);
        c->wait();
      }
    }
  }
  process::Child start(std::vector<std::string> argv, bool pipe_in = false) {
    process::SpawnOptions o;
    o.argv = std::move(argv);
    for (auto& [k, v] : env) o.env_changes[k] = v;
    // The app finds its j8 itself.
    o.env_changes["J8_PROGRAM"] = std::nullopt;
    o.in = pipe_in ? process::Stdio::Pipe : process::Stdio::Null;
    o.end_with_us = true;
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Null;
    return process::spawn(o);
  }
  // The ids of the app's windows that are mapped.
  std::string visible_windows() {
    process::CaptureOptions o;
    o.env_changes = {{"DISPLAY", display}};
    o.timeout = 10s;
    return process::run_capture({"xdotool", "search", "--onlyvisible", "--name", "^J8 Remote$"}, o).out;
  }
  bool wait_visible(std::chrono::seconds limit) {
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (!visible_windows().empty()) return true;
      std::this_thread::sleep_for(200ms);
    }
    return false;
  }
  // A line of the child's standard output that holds `text`.
  std::string wait_line(process::Child& c, std::string_view text, std::chrono::seconds limit) {
    // Each read waits for a whole line within what is left: a read cut at
    // a second could end inside the line and hand on half of it.
    for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      std::string line = e2e::desktop::read_line(c.stdout_fd(), left);
      if (line.find(text) != std::string::npos) return line;
    }
    return "";
  }
  // Runs an async script in the page through the driver.
  json::value page(const std::string& js) {
    std::string req = json::serialize(json::object{{"js", js}}) + "\n";
    EXPECT_EQ(::write(driver.stdin_fd(), req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string line = e2e::desktop::read_line(driver.stdout_fd(), 60s);
    json::value v = json::parse(line.empty() ? "{\"error\":\"no answer\"}" : line);
    return v;
  }
  json::value call(std::string_view cmd, json::object args) {
    json::value r = page("var cb = arguments[arguments.length - 1]; window.webkit.messageHandlers.j8.postMessage(" +
                         json::serialize(json::object{{"cmd", cmd}, {"args", args}}) +
                         ").then(v => cb({value: v}), e => cb({error: e.message}));");
    // The driver's answer holds the page's: {value} or {error}.
    return r.as_object().contains("value") ? r.at("value") : r;
  }
  void start_driver(std::vector<std::string> extra = {}, std::string program = app_program()) {
    std::vector<std::string> argv{"/usr/bin/python3", peer("webdriver_peer.py"), program, "--automation"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    driver = start(argv, true);
    ASSERT_NE(e2e::desktop::read_line(driver.stdout_fd(), 60s).find("ready"), std::string::npos);
    json::value ready = page(
        "var cb = arguments[arguments.length - 1]; var n = 0; (function wait() {"
        " if (window.__j8_native) cb(true); else if (++n > 100) cb(false); else setTimeout(wait, 100); })();");
    ASSERT_EQ(ready.at("value"), true) << ready;
  }

  // The real daemon on the app's fixed port in home-network mode, as the
  // app's set-up leaves it, with a home of its own named "desk"; `policy`
  // (when given) is its policy file from the first start. With `polkit` it
  // runs where polkit's bus is, else with root/bin's pkcheck first.
  std::unique_ptr<e2e::Daemon> real_daemon(std::string_view policy, const e2e::PolkitStandIn* polkit) {
    stdfs::path cfg = root.path() / "home" / ".config";
    stdfs::create_directories(cfg / "J8");
    stdfs::permissions(cfg / "J8", stdfs::perms::owner_all);
    write_direct_settings(cfg / "J8");
    if (!policy.empty()) std::ofstream(cfg / "J8" / "policy.json") << policy;
    auto daemon = std::make_unique<e2e::Daemon>(cfg, "7313");
    if (polkit) daemon->argv = polkit->in_ns(daemon->argv);
    daemon->env["PATH"] = (root.path() / "bin").string() + ":/usr/sbin:/usr/bin:/sbin:/bin";
    daemon->env["J8_ACCOUNT_KEYS"] = "file";
    daemon->env["ASAN_OPTIONS"] = "detect_leaks=0";
    daemon->start();
    EXPECT_TRUE(daemon->wait_for("listening on http://")) << daemon->log();
    process::CaptureOptions init;
    init.env_changes = {{"XDG_CONFIG_HOME", cfg.string()}, {"J8_DAEMON_PORT", "7313"}, {"J8_ACCOUNT_KEYS", "file"},
                        {"XDG_RUNTIME_DIR", daemon->runtime_dir().string()}};
    init.timeout = 60s;
    daemon->drain();
    std::vector<std::string> argv{J8_PROGRAM, "direct", "init", "--name", "desk"};
    auto made = process::run_capture(polkit ? polkit->in_ns(argv) : argv, init);
    EXPECT_TRUE(made.status.success()) << made.out << made.err << daemon->drain();
    return daemon;
  }
  // The shipped app, past its welcome, on the Computers screen once it
  // lists this computer; what the page shows then.
  std::string open_real_app() {
    start_driver({}, real_app_program());
    page("var cb = arguments[arguments.length - 1]; localStorage.setItem('j8stream.onboarded', '1'); cb(true);");
    page("var cb = arguments[arguments.length - 1]; setTimeout(() => location.reload(), 50); cb(true);");
    std::this_thread::sleep_for(500ms);
    json::value listed;
    for (int i = 0; i < 5 && !listed.is_object(); ++i) {
      json::value got = page(
          "var cb = arguments[arguments.length - 1]; var n = 0; (function wait() {"
          " var t = document.body ? document.body.innerText : '';"
          " var later = [...document.querySelectorAll('button')].find(b => b.innerText.trim() === 'Not now');"
          " if (later) later.click();"
          " if (document.getElementById('computer-this-computer') || document.querySelector('[id^=\"computer-acct.\"]')) cb(t);"
          " else if (++n > 200) cb('missing: ' + t);"
          " else setTimeout(wait, 100); })();");
      // A script that ran while the page reloaded answers an error: ask again.
      if (got.as_object().contains("value")) listed = got;
    }
    EXPECT_TRUE(listed.is_object() && listed.at("value").is_string()) << listed;
    if (!listed.is_object() || !listed.at("value").is_string()) return "";
    std::string text(listed.at("value").as_string());
    EXPECT_FALSE(text.starts_with("missing: ")) << text;
    return text;
  }

  TempDir root;
  std::string display, bus_address;
  std::map<std::string, std::string> env;
  process::Child xvfb, dbus, app, second, watcher, driver;
};

TEST_F(AppDesktop, TheWindowMapsAndShowsThePage) {
  app = start({app_program()});
  ASSERT_TRUE(wait_visible(30s));
  process::CaptureOptions o;
  o.env_changes = {{"DISPLAY", display}};
  o.timeout = 10s;
  // The page's style sheet paints the window; wait for the first paint.
  stdfs::path shot = root.path() / "shot.png";
  std::string pixel;
  for (int i = 0; i < 100 && pixel != "srgb(26,127,55)"; ++i) {
    std::this_thread::sleep_for(200ms);
    process::run_capture({"import", "-window", "root", shot.string()}, o);
    pixel = process::run_capture({"convert", shot.string(), "-format", "%[pixel:p{800,500}]", "info:"}, o).out;
  }
  EXPECT_EQ(pixel, "srgb(26,127,55)");
}

// The window comes back with the size and place of the last run.
TEST_F(AppDesktop, TheWindowTakesItsSavedSizeAndPlace) {
  stdfs::path state = root.path() / "home" / ".config" / "ded.i8.stream" / ".window-state.json";
  struct Row {
    std::optional<std::string> file;
    std::string geometry;  // what xdotool reports
  };
  const Row rows[] = {
      {std::nullopt, "X=180\nY=100\nWIDTH=1240\nHEIGHT=800"},  // centred on 1600 by 1000
      {R"({"main":{"width":1000,"height":700,"x":10,"y":20}})", "X=10\nY=20\nWIDTH=1000\nHEIGHT=700"},
      {R"({"main":{"width":500,"height":300,"x":0,"y":0}})", "X=0\nY=0\nWIDTH=960\nHEIGHT=620"},
      {"not json", "X=180\nY=100\nWIDTH=1240\nHEIGHT=800"},
  };
  process::CaptureOptions o;
  o.env_changes = {{"DISPLAY", display}};
  o.timeout = 10s;
  for (const Row& r : rows) {
    stdfs::remove(state);
    if (r.file) {
      stdfs::create_directories(state.parent_path());
      std::ofstream(state) << *r.file;
    }
    app = start({app_program()});
    ASSERT_TRUE(wait_visible(30s));
    // The window is looked up at each try: on a loaded machine it can be
    // between two mappings when it is first asked for.
    std::string id, geometry;
    for (int i = 0; i < 50; ++i) {
      id = visible_windows();
      id = id.substr(0, id.find('\n'));
      geometry = id.empty() ? "" : process::run_capture({"xdotool", "getwindowgeometry", "--shell", id}, o).out;
      if (geometry.find(r.geometry) != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_NE(geometry.find(r.geometry), std::string::npos)
        << "window '" << id << "': " << geometry << " for " << r.file.value_or("no file");
    app.kill_group(SIGTERM);
    app.wait();
    // The X server drops the window a moment after the program ends: the
    // next run would take it for its own, and ask a gone window its size.
    for (int i = 0; i < 100 && !visible_windows().empty(); ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(visible_windows(), "") << "the window outlived its program";
  }
}

TEST_F(AppDesktop, HiddenStartShowsNoWindowAndTheTrayOpensIt) {
  watcher = start({"/usr/bin/python3", peer("sni_watcher.py"), "Open J8 Remote", "2"});
  ASSERT_FALSE(wait_line(watcher, "watching", 20s).empty());
  app = start({app_program(), "--hidden"});
  std::string labels = wait_line(watcher, "labels", 30s);
  ASSERT_FALSE(labels.empty());
  json::value menu = json::parse(labels);
  EXPECT_EQ(menu.at("labels"),
            json::parse(R"([["Open J8 Remote",true],["Checking computers\u2026",false],["No requests waiting",false],)"
                        R"(["No one is streaming this computer",false],["Stop",false],["Quit J8 Remote",true]])"))
      << labels;
  EXPECT_EQ(menu.at("title"), "J8 Remote");
  EXPECT_EQ(visible_windows(), "");
  ASSERT_FALSE(wait_line(watcher, "clicked", 20s).empty());
  EXPECT_TRUE(wait_visible(20s));
}

TEST_F(AppDesktop, ASecondStartHandsItsLinkToTheFirst) {
  start_driver();
  struct Row {
    std::string link;
    std::optional<std::string> target;
  };
  const Row rows[] = {
      {"j8remote://computers/acct.dev-1", "computers/acct.dev-1"},
      {"j8stream://computers", "computers"},
      {"j8remote://Computers/x", std::nullopt},
  };
  for (const Row& r : rows) {
    page("var cb = arguments[arguments.length - 1]; window.__j8_test.events.length = 0; cb(true);");
    second = start({app_program(), r.link});
    auto exit = second.wait();
    EXPECT_TRUE(exit.success()) << r.link;
    json::value got = page(
        "var cb = arguments[arguments.length - 1]; setTimeout(() => cb(window.__j8_test.events), 2500);");
    std::string want = r.target ? R"([{"name":"j8stream-open","payload":")" + *r.target +
                                      R"("},{"name":"j8stream-open","payload":")" + *r.target + R"("}])"
                                : "[]";
    EXPECT_EQ(got.at("value"), json::parse(want)) << r.link << " " << got;
  }
}

TEST_F(AppDesktop, EveryCommandReachesItsHandlerAndForeignCallsAreRefused) {
  stdfs::path cfg = root.path() / "home" / ".config";
  e2e::Daemon daemon(cfg, std::to_string(e2e::free_port()));
  daemon.start();
  ASSERT_TRUE(daemon.wait_for("listening on http://")) << daemon.log();
  env["J8_REMOTE_DAEMON_PORT"] = daemon.port();
  env["J8_REMOTE_CONFIRM"] = "no";
  watcher = start({"/usr/bin/python3", peer("notification_server.py")});
  ASSERT_FALSE(wait_line(watcher, "serving", 20s).empty());
  start_driver();
  auto hostname = e2e::run({"hostname"}).out;
  hostname.erase(hostname.find_last_not_of(" \n") + 1);

  struct Row {
    std::string cmd;
    json::object args;
    std::string expect;  // the answer, or "error: <text prefix>"
  };
  std::vector<Row> rows = {
      {"local_home", {}, json::serialize(json::value((root.path() / "home").string()))},
      {"local_hostname", {}, json::serialize(json::value(hostname))},
      {"microphone_status", {}, R"("granted")"},
      {"microphone_request", {}, "null"},
      {"local_network_request", {}, "null"},
      {"login_items_open", {}, "null"},
      {"open_privacy_pane", {{"pane", "microphone"}}, "null"},
      {"open_privacy_pane", {}, "error: bad_request: invalid args `pane` for command `open_privacy_pane`"},
      {"j8code_installed", {}, "false"},
      {"j8code_open", {{"path", nullptr}}, "error: not_installed: Z8 Ozez is not installed on this computer"},
      {"login_item_status", {}, "false"},
      {"login_item_set_enabled", {{"on", true}}, "null"},
      {"login_item_status", {}, "true"},
      {"login_item_set_enabled", {{"on", false}}, "null"},
      {"login_item_status", {}, "false"},
      {"tray_update", {{"online", 1}, {"total", 2}, {"approvals", 0}, {"streaming", nullptr}}, "null"},
      {"tray_update", {{"online", -1}, {"total", 2}, {"approvals", 0}, {"streaming", nullptr}},
       "error: bad_request: invalid args `online` for command `tray_update`"},
      {"setup_add_computer_line", {{"os", "macos"}, {"joinCode", nullptr}}, "null"},
      {"setup_add_computer_line", {{"os", "linux"}, {"joinCode", "bad"}}, "error: bad_request: that is not a join code"},
      {"j8_approver_add", {{"pubkey", "short"}, {"label", "x"}},
       "error: bad_request: that is not an ed25519 public key (44 characters of base64)"},
      {"j8_approver_add", {{"pubkey", std::string(44, 'A')}, {"label", " "}},
       "error: bad_request: the label must be 1 to 64 characters"},
      {"j8_status", {}, R"({"found":false,"path":null,"bundled":false,"version":null})"},
      {"keychain_status", {}, "bool"},
      {"notify_linux", {{"title", "t"}}, "error: bad_request: invalid args `body` for command `notify_linux`"},
      {"notify_linux", {{"title", "Copied"}, {"body", "3 files"}}, "null"},
      {"notification:notify", {{"title", "Stopped"}, {"body", "the stream ended"}}, "null"},
      {"notification:is_permission_granted", {}, "true"},
      {"platform_info", {}, "linux"},
      {"setup_status", {}, "ready"},
      {"setup_install", {}, R"(ready-install)"},
      {"app:version", {}, R"("0.1.0")"},
      {"opener:open_url", {{"url", "http://example.com"}}, "error: opener: http://example.com is not allowed"},
      {"Tray_update", {}, "error: command Tray_update not found"},
      {"nope", {}, "error: command nope not found"},
  };
  std::set<std::string> own;
  for (const Row& r : rows) own.insert(r.cmd);
  // The other modules' commands: each reaches the table's entry for it
  // (their own answer, or the table's "not available" for a module not in
  // this build), never a refusal.
  for (std::string_view name : command_names()) {
    if (!own.contains(std::string(name))) rows.push_back({std::string(name), {}, "reached"});
  }
  for (const Row& r : rows) {
    json::value got = call(r.cmd, r.args);
    if (r.expect == "reached") {
      std::string text = got.as_object().contains("error") ? std::string(got.at("error").as_string()) : "";
      EXPECT_FALSE(text.starts_with("Command ") || text.starts_with("command ") || text.starts_with("Message: "))
          << r.cmd << " " << got;
    } else if (r.expect.starts_with("error: ")) {
      ASSERT_TRUE(got.as_object().contains("error")) << r.cmd << " " << got;
      EXPECT_TRUE(std::string(got.at("error").as_string()).starts_with(r.expect.substr(7))) << r.cmd << " " << got;
    } else if (r.expect == "bool") {
      EXPECT_TRUE(got.at("value").is_bool()) << got;
    } else if (r.expect == "linux") {
      EXPECT_EQ(got.at("value").at("os"), "linux") << got;
    } else if (r.expect == "ready") {
      EXPECT_EQ(got.at("value").at("state"), "ready") << got;
      EXPECT_EQ(got.at("value").at("message").as_string().find("J8 is running on this computer (version "), 0u);
    } else if (r.expect == "ready-install") {
      EXPECT_EQ(got.at("value").at("ok"), true) << got;
      EXPECT_EQ(got.at("value").at("steps"), json::array()) << got;
      EXPECT_TRUE(got.at("value").at("error").is_null()) << got;
    } else {
      ASSERT_TRUE(got.as_object().contains("value")) << r.cmd << " " << got;
      EXPECT_EQ(got.at("value"), json::parse(r.expect)) << r.cmd << " " << got;
    }
    if (r.cmd == "login_item_set_enabled" && r.args.at("on").as_bool()) {
      std::string entry = read_file(root.path() / "home" / ".config" / "autostart" / "j8-remote.desktop");
      EXPECT_NE(entry.find("Exec=\"" + app_program() + "\" --hidden\n"), std::string::npos) << entry;
    }
  }

  // The two notifications reached the desktop's notification server.
  for (const char* want : {R"({"app":"J8 Remote","summary":"Copied","body":"3 files"})",
                           R"({"app":"J8 Remote","summary":"Stopped","body":"the stream ended"})"}) {
    std::string line = wait_line(watcher, "summary", 10s);
    ASSERT_FALSE(line.empty()) << want;
    EXPECT_EQ(json::parse(line), json::parse(want));
  }

  // A frame inside the page reaches the same handler and is refused.
  json::value framed = page(
      "var cb = arguments[arguments.length - 1]; var f = document.createElement('iframe');"
      "f.onload = () => { try { f.contentWindow.webkit.messageHandlers.j8.postMessage({cmd: 'local_home', args: {}})"
      ".then(v => cb({value: v}), e => cb({error: e.message})); } catch (e) { cb({threw: String(e)}); } };"
      "document.body.appendChild(f);");
  EXPECT_EQ(framed.at("value"), json::parse(R"({"error":"Command local_home not allowed by ACL"})")) << framed;
}

// The app as it ships: its page, its bridge and the real daemon on the
// app's fixed port; the Computers screen lists this computer from the
// daemon's answers.
TEST_F(AppDesktop, TheComputersScreenListsThisComputerFromTheRealDaemon) {
  // The person at the screen confirms through pkcheck.
  e2e::write_script(root.path() / "bin", "pkcheck", "exit 0");
  auto daemon = real_daemon("", nullptr);
  if (HasFailure()) return;
  std::string listed = open_real_app();
  if (HasFailure()) return;
  // The card holds what the daemon said of itself: its name in the home.
  EXPECT_NE(listed.find("desk"), std::string::npos) << listed;
  EXPECT_NE(listed.find("This computer"), std::string::npos) << listed;
}

// A wake sent to the real daemon waits for a person; the Approvals screen
// shows it within one poll. Approving it there asks polkit (a real polkitd
// on a system bus of the test's own, which says yes for root); with polkitd
// gone, the screen says someone must confirm at that computer and the
// request still waits.
TEST_F(AppDesktop, AWaitingWakeIsApprovedFromTheApprovalsScreen) {
  e2e::PolkitStandIn polkit(root.path() / "polkit");
  ASSERT_EQ(polkit.start(stdfs::path(J8_SOURCE_DIR) / "platform/linux/polkit" /
                         (std::string(e2e::PolkitStandIn::kAction) + ".policy")),
            "");
  // Control from this machine asks a person.
  auto daemon = real_daemon(R"({"default":{"control":"ask"}})", &polkit);
  if (HasFailure()) return;
  // The app's own question before it sends an approval is answered yes.
  env["J8_REMOTE_CONFIRM"] = "yes";
  open_real_app();
  if (HasFailure()) return;
  page("var cb = arguments[arguments.length - 1]; location.hash = '#/approvals'; cb(true);");
  // A LAN for the packet: a veth pair in the test's own network.
  struct Lan {
    ~Lan() { e2e::run({"ip", "link", "del", "lan0"}); }
  } lan;
  for (std::vector<std::string> cmd :
       {std::vector<std::string>{"ip", "link", "add", "lan0", "type", "veth", "peer", "name", "lan1"},
        {"ip", "addr", "add", "192.168.87.1/24", "brd", "+", "dev", "lan0"},
        {"ip", "link", "set", "lan1", "up"},
        {"ip", "link", "set", "lan0", "up"}}) {
    auto r = e2e::run(cmd);
    ASSERT_TRUE(r.status.success()) << r.err;
  }
  struct Row {
    std::string name;
    bool polkit;
    std::string shows;  // after Approve
  };
  const Row rows[] = {
      {"polkit says yes", true, "Approved on "},
      {"polkit gone", false, "Someone has to confirm this at that computer. "},
  };
  for (const Row& r : rows) {
    if (!r.polkit) polkit.stop_polkitd();
    process::SpawnOptions o;
    o.argv = {"curl", "-s", "-m", "50", "-w", "\n%{http_code}", "-X", "POST", "-H", "Content-Type: application/json",
              "-d", R"({"mac":"aa:bb:cc:dd:ee:ff"})", "http://127.0.0.1:7313/v1/wake"};
    o.out = process::Stdio::Pipe;
    o.err = process::Stdio::Null;
    o.end_with_us = true;
    process::Child wake = process::spawn(o);
    // Waiting at the daemon: from then on the page has one poll to show it.
    std::string id;
    for (int i = 0; i < 100 && id.empty(); ++i) {
      auto list = e2e::curl_get(7313, "/v1/approvals", 5s);
      json::value v = list.status == 200 ? json::parse(list.body) : json::value();
      if (v.is_array() && !v.as_array().empty()) id = v.as_array()[0].at("id").as_string();
      if (id.empty()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_FALSE(id.empty()) << r.name << " " << daemon->drain();
    auto asked = std::chrono::steady_clock::now();
    json::value shown = page(
        "var cb = arguments[arguments.length - 1]; var n = 0; (function wait() {"
        " var b = [...document.querySelectorAll('section.detail button')].find(b => b.innerText.trim() === 'Approve');"
        " var d = document.querySelector('section.detail');"
        " if (b && d && d.innerText.includes('/v1/wake')) { b.click(); cb(d.innerText); }"
        " else if (++n > 100) cb('missing: ' + document.body.innerText);"
        " else setTimeout(wait, 50); })();");
    auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(shown.at("value").is_string()) << r.name << " " << shown;
    ASSERT_FALSE(std::string(shown.at("value").as_string()).starts_with("missing: ")) << r.name << " " << shown;
    EXPECT_LT(took, 4500ms) << r.name;
    json::value told = page(
        "var cb = arguments[arguments.length - 1]; var want = " + json::serialize(json::value(r.shows)) +
        "; var n = 0, seen = new Set(); (function wait() { var t = document.body.innerText;"
        " t.split('\\n').forEach(l => seen.add(l));"
        " if (t.includes(want)) cb(t); else if (++n > 300) cb('missing: ' + [...seen].join('|')); else setTimeout(wait, 50); })();");
    ASSERT_TRUE(told.at("value").is_string()) << r.name << " " << told;
    EXPECT_FALSE(std::string(told.at("value").as_string()).starts_with("missing: "))
        << r.name << " " << told << daemon->drain() << polkit.log();
    if (r.polkit) {
      // The wake ran: curl has the daemon's answer to it, not a refusal.
      std::string out;
      char buf[4096];
      for (ssize_t n; (n = ::read(wake.stdout_fd(), buf, sizeof buf)) > 0;) out.append(buf, std::size_t(n));
      wake.wait();
      e2e::CurlAnswer a = e2e::curl_answer(out);
      EXPECT_EQ(a.status, 200) << out;
      EXPECT_NE(a.body.find(R"("ok":true,"mac":"aa:bb:cc:dd:ee:ff","sent":[{"iface":"lan0")"), std::string::npos) << out;
      EXPECT_EQ(e2e::curl_get(7313, "/v1/approvals", 5s).body, "[]");
    } else {
      // Nothing was decided: the request is still waiting.
      EXPECT_FALSE(e2e::process_ended(wake.pid()));
      auto list = e2e::curl_get(7313, "/v1/approvals", 5s);
      EXPECT_NE(list.body.find(id), std::string::npos) << list.body;
      wake.kill_group(SIGKILL);
      wake.wait();
    }
  }
}

// The terminal tab opens a shell on this computer through the daemon's
// terminal socket; what the shell prints shows in the page.
TEST_F(AppDesktop, TheTerminalTabRunsEchoThroughTheRealDaemon) {
  e2e::write_script(root.path() / "bin", "pkcheck", "exit 0");
  // Terminals from this machine open without a person's approval.
  auto daemon = real_daemon(R"({"default":{"run":"allow"}})", nullptr);
  if (HasFailure()) return;
  open_real_app();
  if (HasFailure()) return;
  page("var cb = arguments[arguments.length - 1];"
       " var a = document.querySelector('[id^=\"computer-\"] a.name');"
       " location.hash = a.getAttribute('href').replace(/^#/, '') + '/terminal'; cb(true);");
  // Typed into xterm's input: the computed word shows only in the output.
  json::value got = page(
      "var cb = arguments[arguments.length - 1]; var n = 0, typed = false; (function wait() {"
      " var ta = document.querySelector('.xterm-helper-textarea');"
      " var rows = document.querySelector('.xterm-rows');"
      " var t = rows ? rows.innerText : '';"
      " if (ta && !typed && !document.querySelector('.terminal-wrap .overlay') && t.trim()) {"
      "   typed = true; ta.focus();"
      "   ta.dispatchEvent(new InputEvent('input', {data: 'echo j8-$((6*7))-done\\r', inputType: 'insertText'})); }"
      " if (t.includes('j8-42-done')) cb(t);"
      " else if (++n > 400) cb('missing: ' + document.body.innerText + ' rows: ' + t);"
      " else setTimeout(wait, 50); })();");
  ASSERT_TRUE(got.at("value").is_string()) << got;
  EXPECT_FALSE(std::string(got.at("value").as_string()).starts_with("missing: ")) << got << daemon->drain();
}

// A program planted beside the app is not what the modules run for a
// sign-in or a join: only a j8 whose digest the shell checked.
TEST_F(AppDesktop, ModulesDoNotRunAProgramPlantedBesideTheApp) {
  stdfs::path folder = root.path() / "app";
  stdfs::create_directories(folder);
  stdfs::copy_file(app_program(), folder / "j8_remote");
  stdfs::permissions(folder / "j8_remote", stdfs::perms::owner_all);
  stdfs::path marker = root.path() / "planted-ran";
  e2e::write_script(folder, "j8", "touch " + marker.string() + "\necho j8 9.9.9\nsleep 1\n");
  start_driver({}, (folder / "j8_remote").string());
  json::value joined = call("account_join", {{"code", "j8j3.abcdefghijklmnopqrstuvwxyz"}, {"name", nullptr}});
  EXPECT_TRUE(joined.as_object().contains("error") &&
              std::string(joined.at("error").as_string()).starts_with("not_found: "))
      << joined;
  EXPECT_EQ(call("j8_status", {}), json::parse(R"({"value":{"found":false,"path":null,"bundled":false,"version":null}})"));
  EXPECT_FALSE(stdfs::exists(marker));
}

// The page's own tests run against this stub bridge.
TEST_F(AppDesktop, TheScriptedBridgeAnswersFromItsScenarioAndRecordsEachCall) {
  stdfs::path scenario = root.path() / "scenario.json";
  stdfs::path record = root.path() / "calls.jsonl";
  std::ofstream(scenario) << json::serialize(json::object{
      {"record", record.string()},
      {"commands",
       json::object{{"daemon_call", json::object{{"value", json::object{{"status", 200}}}}},
                    {"ws_open", json::object{{"error", "unreachable: nobody home"}}},
                    {"local_hostname", "desk"},
                    {"login_start", json::object{{"value", nullptr},
                                                 {"channel", json::object{{"arg", "onEvent"},
                                                                          {"messages", json::array{1, "two"}}}}}}}}});
  start_driver({"--scripted", scenario.string()});
  struct Row {
    std::string cmd;
    json::object args;
    std::string answer;
  };
  const Row rows[] = {
      {"daemon_call", {{"req", json::object{{"path", "/v1/info"}}}}, R"({"value":{"status":200}})"},
      {"ws_open", {{"ip", "local"}}, R"({"error":"unreachable: nobody home"})"},
      {"local_hostname", {}, R"({"value":"desk"})"},
      {"login_start", {{"email", "a@b.c"}, {"onEvent", json::object{{"channel", 7}}}}, R"({"value":null})"},
      {"tailscale_status", {}, R"({"error":"unsupported: tailscale_status is not in the scenario"})"},
  };
  for (const Row& r : rows) EXPECT_EQ(call(r.cmd, r.args), json::parse(r.answer)) << r.cmd;
  json::value messages = page("var cb = arguments[arguments.length - 1]; cb(window.__j8_test.channels[7]);");
  EXPECT_EQ(messages.at("value"), json::parse(R"([{"index":0,"message":1},{"index":1,"message":"two"}])"));
  std::istringstream lines(read_file(record));
  std::vector<json::value> calls;
  for (std::string line; std::getline(lines, line);) calls.push_back(json::parse(line));
  ASSERT_EQ(calls.size(), std::size(rows));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].at("cmd").as_string(), rows[i].cmd);
    EXPECT_EQ(calls[i].at("args"), rows[i].args);
  }
}

}  // namespace
}  // namespace j8::app::shell

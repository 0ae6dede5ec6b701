// A window's elements through the real daemon and its helper: a GTK window
// with three buttons on an X desktop of the test's own (Xvfb, openbox), its
// accessibility bus started by the test (dbus-run-session,
// at-spi-bus-launcher). The buttons' names and rectangles are checked
// against what GTK reports, and element clicks against what the window
// prints when a button is pressed.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/desktop.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr const char* kTitle = "j8 elements test";

std::string helper_program() {
  return (stdfs::path(std::getenv("J8_BINARY_DIR")) / "computer_use/j8-computer-use").string();
}

// Lines of a child's output, read with a time limit.
class Lines {
 public:
  explicit Lines(int fd) : fd_(fd) {}
  // The next line that begins with `prefix`, passing over others; empty
  // when none comes in time.
  std::string next(const std::string& prefix, std::chrono::milliseconds limit = 20s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto at = buf_.find('\n'); at != std::string::npos; at = buf_.find('\n')) {
        std::string line = buf_.substr(0, at);
        buf_.erase(0, at + 1);
        if (line.starts_with(prefix)) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return {};
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::min<long>(left.count(), 200))) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  // Everything that comes within `limit`.
  std::string rest(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) break;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
    return std::exchange(buf_, {});
  }

 private:
  int fd_;
  std::string buf_;
};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

// Xvfb, the GTK window inside a session bus of its own with the
// accessibility bus started on it, and openbox.
class Desktop {
 public:
  Desktop() {
    try {
      start();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Desktop() { stop(); }

  // Each button's rectangle on the screen, as GTK has it now.
  std::map<std::string, Rect> buttons() {
    std::string ask = "where\n";
    EXPECT_EQ(::write(window_.stdin_fd(), ask.data(), ask.size()), ssize_t(ask.size()));
    std::map<std::string, Rect> out;
    for (int i = 0; i < 3; ++i) {
      std::istringstream line(lines_->next("button "));
      std::string word, name;
      Rect r;
      line >> word >> name >> r.x >> r.y >> r.w >> r.h;
      out[name] = r;
    }
    return out;
  }
  // The name of the next button pressed; empty when none is within `limit`.
  std::string next_click(std::chrono::milliseconds limit = 10s) {
    std::string line = lines_->next("clicked ", limit);
    return line.empty() ? line : line.substr(8);
  }
  // The field's text once it is `want`; what it was last when it never is.
  std::string next_text(const std::string& want, std::chrono::milliseconds limit = 10s) {
    std::string last;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = lines_->next("text ", 500ms);
      if (!line.empty()) last = line.substr(5);
      if (last == want) break;
    }
    return last;
  }
  // The text area's text once it is `want`; what it was last when it never is.
  std::string next_letter(const std::string& want, std::chrono::milliseconds limit = 10s) {
    std::string last;
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = lines_->next("letter ", 500ms);
      if (!line.empty()) last = std::string(json::parse(line.substr(7)).as_string());
      if (last == want) break;
    }
    return last;
  }
  // What the window printed within `limit` (no click should be in it).
  std::string quiet(std::chrono::milliseconds limit) { return lines_->rest(limit); }

  const std::string& display() const { return display_; }
  const std::string& bus() const { return bus_; }
  std::uint32_t window_id() const { return window_id_; }

 private:
  void start() {
    j8::process::SpawnOptions x;
    x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"};
    x.out = j8::process::Stdio::Pipe;
    x.err = j8::process::Stdio::Null;
    xvfb_ = j8::process::spawn(x);
    std::string n = Lines(xvfb_.stdout_fd()).next("", 20s);
    if (n.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + n;
    // The buses' sockets in a folder of the test's own.
    run_ = std::make_unique<j8::fs::test::TempDir>();
    stdfs::permissions(run_->path(), stdfs::perms::owner_all);
    j8::process::SpawnOptions w;
    w.argv = {"dbus-run-session", "--", "/usr/bin/python3",
              (stdfs::path(std::getenv("J8_SOURCE_DIR")) / "tests/e2e/support/elements_window.py").string(), kTitle,
              "300", "200"};
    w.env_changes = {{"DISPLAY", display_}, {"XDG_RUNTIME_DIR", run_->path().string()}, {"NO_AT_BRIDGE", std::nullopt},
                     {"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"AT_SPI_BUS_ADDRESS", std::nullopt}};
    w.in = j8::process::Stdio::Pipe;
    w.out = j8::process::Stdio::Pipe;
    window_ = j8::process::spawn(w);
    lines_ = std::make_unique<Lines>(window_.stdout_fd());
    std::string bus = lines_->next("bus ", 30s);
    if (bus.empty()) throw std::runtime_error("the session bus did not start");
    bus_ = bus.substr(4);
    std::string ready = lines_->next("ready ", 30s);
    if (ready.empty()) throw std::runtime_error("the GTK window did not start");
    window_id_ = static_cast<std::uint32_t>(std::stoul(ready.substr(6)));
    rc_ = std::make_unique<j8::fs::test::TempDir>();
    openbox_ = j8::e2e::desktop::start_openbox(display_, window_id_, rc_->path(), "the GTK window");
    std::this_thread::sleep_for(500ms);
  }
  void stop() {
    // The window's group holds the session bus, the accessibility bus and
    // its registry.
    for (auto* c : {&window_, &openbox_, &xvfb_}) {
      if (c->pid() <= 0 || c->reaped()) continue;
      c->kill_group(SIGKILL);
      c->wait();
    }
  }

  std::unique_ptr<j8::fs::test::TempDir> run_, rc_;
  j8::process::Child xvfb_, openbox_, window_;
  std::unique_ptr<Lines> lines_;
  std::string display_, bus_;
  std::uint32_t window_id_ = 0;
};

struct Answer {
  int status = 0;
  json::value body;
  std::string text;
  // A member of the answer's object; null when it has none.
  json::value member(std::string_view name) const {
    const json::value* v = body.is_object() ? body.as_object().if_contains(name) : nullptr;
    return v ? *v : json::value();
  }
  std::string error() const {
    if (!body.is_object() || !body.as_object().contains("error")) return {};
    return std::string(body.at("error").as_string()) + ": " + std::string(body.at("message").as_string());
  }
};

Answer call(std::uint16_t port, const std::string& path, const std::string& post = {}) {
  std::vector<std::string> argv{"curl", "-s", "-m", "60", "-w", "\n%{http_code}"};
  if (!post.empty()) argv.insert(argv.end(), {"-X", "POST", "-H", "content-type: application/json", "--data-binary", post});
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  auto a = j8::e2e::curl_answer(j8::e2e::run(argv, 90s).out);
  Answer out{a.status, {}, a.body};
  boost::system::error_code ec;
  out.body = json::parse(a.body, ec);
  return out;
}

class ElementsTest : public ::testing::Test {
 protected:
  // One daemon on the desktop's session bus, one whose session bus is
  // nowhere: its helper finds no accessibility bus.
  static void SetUpTestSuite() {
    desktop_ = new Desktop();
    for (auto [which, bus] : {std::pair{&with_bus_, desktop_->bus()}, std::pair{&without_bus_, std::string()}}) {
      auto* d = new Running();
      d->home = std::make_unique<j8::fs::test::TempDir>();
      j8::e2e::write_script(d->home->path() / "bin", "pkcheck", "exit 0\n");
      d->port = j8::e2e::free_port();
      d->daemon = std::make_unique<j8::e2e::Daemon>(d->home->path(), std::to_string(d->port));
      // A dead session bus address keeps libdbus from starting one of its
      // own for the display.
      if (bus.empty()) bus = "unix:path=" + (d->home->path() / "no-bus").string();
      d->env = {{"DISPLAY", desktop_->display()},
                {"PATH", (d->home->path() / "bin").string() + ":/usr/bin:/bin"},
                {"J8_COMPUTER_USE_BIN", helper_program()},
                {"DBUS_SESSION_BUS_ADDRESS", bus},
                {"J8_LOG", "debug"}};
      d->daemon->env = d->env;
      d->daemon->start();
      ASSERT_TRUE(d->daemon->wait_for("computer use: helper installed")) << d->daemon->log();
      auto set = d->j8({"policy", "set", "control", "allow"});
      ASSERT_TRUE(set.status.success()) << set.out << set.err;
      *which = d;
    }
  }
  static void TearDownTestSuite() {
    delete with_bus_;
    delete without_bus_;
    delete desktop_;
  }

  struct Running {
    std::unique_ptr<j8::fs::test::TempDir> home;
    std::uint16_t port = 0;
    std::unique_ptr<j8::e2e::Daemon> daemon;
    std::map<std::string, std::optional<std::string>> env;

    j8::process::CaptureResult j8(std::vector<std::string> args) const {
      args.insert(args.begin(), J8_PROGRAM);
      j8::process::CaptureOptions o;
      o.env_changes = env;
      o.env_changes["XDG_CONFIG_HOME"] = home->path().string();
      o.env_changes["J8_DAEMON_PORT"] = std::to_string(port);
      o.env_changes["XDG_RUNTIME_DIR"] = daemon->runtime_dir().string();
      o.timeout = 60s;
      return j8::process::run_capture(args, o);
    }
  };

  static std::string window() { return std::to_string(desktop_->window_id()); }
  // The snapshot of the GTK window for `agent`.
  static Answer ax(const std::string& agent = {}) {
    return call(with_bus_->port, "/v1/ax?window=" + window() + (agent.empty() ? "" : "&agent=" + agent));
  }
  // The element number of the button named `name` in an ax answer.
  static std::uint32_t number_of(const Answer& a, const std::string& name) {
    for (const auto& e : a.body.at("elements").as_array()) {
      if (e.at("role") == "push button" && e.at("label").as_string() == name) return static_cast<std::uint32_t>(e.at("n").as_int64());
    }
    ADD_FAILURE() << "no button " << name << " in " << a.text;
    return 0;
  }
  static Answer input(const std::string& body) { return call(with_bus_->port, "/v1/input", body); }

  static Desktop* desktop_;
  static Running* with_bus_;
  static Running* without_bus_;
};
Desktop* ElementsTest::desktop_ = nullptr;
ElementsTest::Running* ElementsTest::with_bus_ = nullptr;
ElementsTest::Running* ElementsTest::without_bus_ = nullptr;

TEST_F(ElementsTest, ButtonsAreListedWithGtksRectangles) {
  std::map<std::string, Rect> gtk = desktop_->buttons();
  ASSERT_EQ(gtk.size(), 3u);
  Answer a = ax();
  ASSERT_EQ(a.status, 200) << a.text;
  const auto& win = a.body.at("window").as_object();
  EXPECT_EQ(win.at("id").as_int64(), desktop_->window_id());
  EXPECT_EQ(win.at("title"), kTitle);
  const auto& elements = a.body.at("elements").as_array();
  EXPECT_EQ(a.body.at("count").as_int64(), std::int64_t(elements.size()));
  EXPECT_FALSE(a.body.at("snapshot").as_string().empty());
  std::map<std::string, Rect> listed;
  std::int64_t n = 0;
  for (const auto& v : elements) {
    const auto& e = v.as_object();
    EXPECT_EQ(e.at("n").as_int64(), ++n);  // numbered from 1 in order
    EXPECT_FALSE(e.contains("element_token"));
    if (e.at("role") != "push button") continue;
    listed[std::string(e.at("label").as_string())] = Rect{int(e.at("x").as_int64()), int(e.at("y").as_int64()),
                                                          int(e.at("w").as_int64()), int(e.at("h").as_int64())};
    EXPECT_EQ(e.at("enabled"), true);
    EXPECT_NE(json::serialize(e.at("actions")).find("\"click\""), std::string::npos) << json::serialize(e);
  }
  ASSERT_EQ(listed.size(), 3u) << a.text;
  for (const auto& [name, r] : gtk) {
    ASSERT_TRUE(listed.contains(name)) << name;
    const Rect& l = listed[name];
    EXPECT_EQ(l.x, r.x) << name;
    EXPECT_EQ(l.y, r.y) << name;
    EXPECT_EQ(l.w, r.w) << name;
    EXPECT_EQ(l.h, r.h) << name;
  }
}

// The window is found by id, by a part of its program's name, or as the
// focused (here the only) window.
TEST_F(ElementsTest, TheWindowIsFoundByIdAppOrFocus) {
  for (const std::string& q : std::vector<std::string>{"?window=" + window(), "?app=PYTHON", "", "?zoom=2"}) {
    Answer a = call(with_bus_->port, "/v1/ax" + q);
    ASSERT_EQ(a.status, 200) << q << " " << a.text;
    EXPECT_EQ(a.body.at("window").at("id").as_int64(), desktop_->window_id()) << q;
    EXPECT_GT(a.body.at("count").as_int64(), 3) << q;
  }
  Answer none = call(with_bus_->port, "/v1/ax?app=nosuchprogram");
  EXPECT_EQ(none.status, 404) << none.text;
  EXPECT_EQ(none.error(), "not_found: no window belongs to an app matching \"nosuchprogram\" (see GET /v1/windows)");
}

// A click on an element number presses that button, through the pointer or,
// in the background, by the button's own action; with the window named or
// not, and after the helper was restarted (its tokens gone, the daemon
// finds the element again).
TEST_F(ElementsTest, ClickOnAnElementNumberPressesThatButton) {
  struct Case {
    std::string name;
    std::string button;
    std::string extra;
    bool restart_helper = false;
  };
  for (const auto& c : std::vector<Case>{
           {"pointer", "Beta", ""},
           {"window named", "Gamma", ",\"window\":" + window()},
           {"background", "Alpha", ",\"background\":true"},
           {"helper restarted", "Beta", "", true},
       }) {
    Answer a = ax();
    ASSERT_EQ(a.status, 200) << a.text;
    std::uint32_t n = number_of(a, c.button);
    if (c.restart_helper) {
      auto pids = j8::e2e::run({"pgrep", "-P", std::to_string(with_bus_->daemon->pid()), "-f", helper_program()});
      ASSERT_TRUE(pids.status.success()) << c.name;
      for (std::istringstream in(pids.out); in;) {
        pid_t pid = 0;
        if (in >> pid) ::kill(pid, SIGKILL);
      }
    }
    Answer r = input("{\"action\":\"click\",\"element\":" + std::to_string(n) + c.extra + "}");
    ASSERT_EQ(r.status, 200) << c.name << " " << r.text << with_bus_->daemon->log();
    EXPECT_EQ(r.member("ok"), true) << c.name;
    EXPECT_EQ(desktop_->next_click(), c.button) << c.name;
    if (c.restart_helper) {
      EXPECT_EQ(r.member("relocated"), true) << c.name << " " << r.text;
    }
  }
  // A click at a point of the window names the element under it.
  Answer a = ax();
  Rect gamma = desktop_->buttons()["Gamma"];
  Answer r = input("{\"action\":\"click\",\"x\":" + std::to_string(gamma.x + 5) + ",\"y\":" +
                   std::to_string(gamma.y + 5) + ",\"window\":" + window() + "}");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(r.member("hit"), (json::object{{"n", number_of(a, "Gamma")}, {"role", "push button"}, {"label", "Gamma"}}))
      << r.text;
  EXPECT_EQ(desktop_->next_click(), "Gamma");
}

// Typing on an element clicks it first, so the text lands in that field.
TEST_F(ElementsTest, TypingOnAnElementFillsThatField) {
  j8::process::CaptureOptions o;
  o.env_changes = {{"DISPLAY", desktop_->display()}};
  o.timeout = 20s;
  ASSERT_TRUE(j8::process::run_capture({"xdotool", "windowactivate", "--sync", window()}, o).status.success());
  auto field = [](const Answer& a) -> json::object {
    for (const auto& e : a.body.at("elements").as_array()) {
      if (e.at("label") == "Note") return e.as_object();
    }
    ADD_FAILURE() << "no field in " << a.text;
    return {};
  };
  Answer a = ax();
  ASSERT_EQ(a.status, 200) << a.text;
  json::object before = field(a);
  EXPECT_EQ(before.at("role"), "text") << json::serialize(before);
  EXPECT_FALSE(before.contains("value"));  // empty
  Answer r = input("{\"action\":\"type\",\"text\":\"hello j8\",\"element\":" +
                   std::to_string(before.at("n").as_int64()) + "}");
  ASSERT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(desktop_->next_text("hello j8"), "hello j8");
  EXPECT_EQ(field(ax()).at("value"), "hello j8");
}

// A numeric value reaches the client in the shortest form that reads back
// as the same number, with a fraction part: never an exponent such as 8E1.
TEST_F(ElementsTest, NumericValuesReadAsDecimals) {
  Answer a = ax();
  ASSERT_EQ(a.status, 200) << a.text;
  std::map<std::string, json::value> values;
  for (const auto& e : a.body.at("elements").as_array()) {
    const auto& label = e.at("label").as_string();
    if (label == "Loudness" || label == "Share") values[std::string(label)] = e.as_object().contains("value") ? e.at("value") : nullptr;
  }
  EXPECT_EQ(values["Loudness"], "80.0") << a.text;
  EXPECT_EQ(values["Share"], "0.5") << a.text;
}

// What is typed arrives as typed: characters the keyboard map lacks, tabs
// and line breaks. A text with a character that cannot be typed is refused
// before any of it is typed, and a refused chord leaves no key held.
TEST_F(ElementsTest, TypedTextArrivesWhole) {
  j8::process::CaptureOptions o;
  o.env_changes = {{"DISPLAY", desktop_->display()}};
  o.timeout = 20s;
  ASSERT_TRUE(j8::process::run_capture({"xdotool", "windowactivate", "--sync", window()}, o).status.success());
  Answer a = ax();
  ASSERT_EQ(a.status, 200) << a.text;
  std::int64_t letter = 0;
  for (const auto& e : a.body.at("elements").as_array()) {
    if (e.at("label") == "Letter") letter = e.at("n").as_int64();
  }
  ASSERT_NE(letter, 0) << a.text;
  const std::string first = R"(Hello W\u00f6rld!\tTab\nzweite Zeile \u2713 \u65e5\u672c)";
  const std::string typed = std::string(json::parse("\"" + first + "\"").as_string());
  const std::string refused = "conflict: the target did not accept the action: ";
  struct Step {
    std::string body;
    int status;
    std::string error;   // when refused
    std::string letter;  // the text area's text after it, when it changes
  };
  for (const auto& step : std::vector<Step>{
           {R"({"action":"type","element":)" + std::to_string(letter) + R"(,"text":")" + first + "\"}", 200, "", typed},
           {R"({"action":"key","keys":["shift","nosuchkey"]})", 409,
            refused + "no key for 'nosuchkey'; nothing was pressed", ""},
           {R"({"action":"type","text":"abc"})", 200, "", typed + "abc"},
           {R"({"action":"type","text":"ab\u0007c"})", 409,
            refused + "cannot type U+0007 (character 3); nothing was typed", ""},
           {R"({"action":"type","text":"!"})", 200, "", typed + "abc!"},
           // More characters off the keyboard map than it has free keys.
           {R"({"action":"type","text":"αβγδεζηθικλμνξοπρστυφχψω"})", 200, "", typed + "abc!αβγδεζηθικλμνξοπρστυφχψω"},
       }) {
    Answer r = input(step.body);
    EXPECT_EQ(r.status, step.status) << step.body << " " << r.text;
    if (!step.error.empty()) {
      EXPECT_EQ(r.error(), step.error) << step.body;
    }
    if (!step.letter.empty()) {
      EXPECT_EQ(desktop_->next_letter(step.letter), step.letter) << step.body;
    }
  }
}

// Numbers resolve only in the caller's own session: another agent's
// snapshot is never used, and nothing is pressed.
TEST_F(ElementsTest, NumbersOfAnotherSessionAreRefused) {
  Answer alice = ax("alice");
  ASSERT_EQ(alice.status, 200) << alice.text;
  std::uint32_t beta = number_of(alice, "Beta");
  std::size_t count = alice.body.at("elements").as_array().size();
  const std::string w = window(), nb = std::to_string(beta);
  struct Case {
    std::string body;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {"{\"action\":\"click\",\"element\":" + nb + ",\"agent\":\"bob\",\"window\":" + w + "}",
            "bad_request: no snapshot for window " + w + ": call GET /v1/ax?window=" + w + " first"},
           {"{\"action\":\"click\",\"element\":" + nb + ",\"agent\":\"bob\"}",
            "bad_request: no element snapshot yet: call GET /v1/ax (or a labeled screenshot) first, then use the "
            "element numbers"},
           {"{\"action\":\"click\",\"element\":999,\"agent\":\"alice\"}",
            "bad_request: element 999 is not in the latest snapshot of window " + w + " (" + std::to_string(count) +
                " elements)"},
       }) {
    Answer r = input(c.body);
    EXPECT_EQ(r.status, 400) << c.body << " " << r.text;
    EXPECT_EQ(r.error(), c.error) << c.body;
  }
  EXPECT_EQ(desktop_->quiet(1s).find("clicked"), std::string::npos);
  // Alice's own number still works.
  Answer r = input("{\"action\":\"click\",\"element\":" + nb + ",\"agent\":\"alice\"}");
  EXPECT_EQ(r.status, 200) << r.text;
  EXPECT_EQ(desktop_->next_click(), "Beta");
}

// Engaging the kill switch forgets every snapshot: numbers taken before it
// name nothing afterwards.
TEST_F(ElementsTest, TheKillSwitchForgetsTheNumbers) {
  Answer a = ax("before");
  ASSERT_EQ(a.status, 200) << a.text;
  std::uint32_t n = number_of(a, "Alpha");
  with_bus_->daemon->clear_log();
  auto on = with_bus_->j8({"kill", "on"});
  ASSERT_TRUE(on.status.success()) << on.out << on.err;
  EXPECT_TRUE(with_bus_->daemon->wait_for("kill switch engaged: ending all computer-use sessions", 20s));
  auto off = with_bus_->j8({"kill", "--off"});
  ASSERT_TRUE(off.status.success()) << off.out << off.err;
  Answer r = input("{\"action\":\"click\",\"element\":" + std::to_string(n) + ",\"agent\":\"before\"}");
  EXPECT_EQ(r.status, 400) << r.text;
  EXPECT_TRUE(r.error().starts_with("bad_request: no element snapshot yet")) << r.text;
  EXPECT_EQ(desktop_->quiet(1s).find("clicked"), std::string::npos);
}

TEST_F(ElementsTest, WithoutAnAccessibilityBusElementsAreUnavailable) {
  Answer a = call(without_bus_->port, "/v1/ax?window=" + window());
  EXPECT_EQ(a.status, 501) << a.text;
  EXPECT_TRUE(a.error().starts_with("unsupported: the window's elements cannot be read here (facility_unavailable): "
                                    "no accessibility bus answered"))
      << a.text;
  Answer r = call(without_bus_->port, "/v1/input", "{\"action\":\"click\",\"element\":1}");
  EXPECT_EQ(r.status, 400) << r.text;
  EXPECT_TRUE(r.error().starts_with("bad_request: no element snapshot yet")) << r.text;
}

// A labelled screenshot of the GTK window: each button's mark lies on
// GTK's own rectangle of it, the list names the buttons by the numbers of
// the session's snapshot, and clicking such a number presses the button.
TEST_F(ElementsTest, LabelledScreenshotNumbersPressTheButtons) {
  namespace shot = j8::e2e::desktop;
  std::map<std::string, Rect> gtk = desktop_->buttons();
  json::value windows = json::parse(shot::fetch(with_bus_->port, "/v1/windows").body);
  int fx = 0, fy = 0;
  for (const auto& v : windows.as_array()) {
    if (v.at("id").to_number<std::uint32_t>() != desktop_->window_id()) continue;
    fx = v.at("x").to_number<int>();
    fy = v.at("y").to_number<int>();
  }
  shot::Shot s = shot::fetch(with_bus_->port, "/v1/screenshot?labeled=true&format=png&scale=1&agent=carol&window=" + window());
  if (s.status != 200) with_bus_->daemon->wait_for("(the rest of the log)", 2s);
  ASSERT_EQ(s.status, 200) << s.body << with_bus_->daemon->log();
  EXPECT_EQ(s.header("x-j8-window"), window());
  j8::process::CaptureOptions o;
  o.stdin_data = s.header("x-j8-elements");
  o.timeout = 30s;
  json::value listed = json::parse(j8::process::run_capture({"base64", "-d"}, o).out);
  const int width = std::stoi(s.header("x-j8-width"));
  std::string picture = shot::decoded(s.body, "png");
  ASSERT_EQ(picture.size(), std::size_t(width) * std::stoi(s.header("x-j8-height")) * 4);
  // Element n's colour: the marks' palette at n % 6.
  const std::uint8_t palette[6][3] = {{230, 60, 40}, {30, 120, 230}, {20, 160, 70}, {200, 60, 200}, {230, 140, 0}, {0, 150, 160}};
  std::map<std::string, std::uint32_t> numbers;
  for (const auto& v : listed.as_array()) {
    if (v.at("role") == "push button") numbers[std::string(v.at("label").as_string())] = v.at("n").to_number<std::uint32_t>();
  }
  ASSERT_EQ(numbers.size(), 3u) << json::serialize(listed);
  for (const auto& [name, r] : gtk) {
    const std::uint32_t n = numbers[name];
    for (auto [x, y] : {std::pair{r.x, r.y}, std::pair{r.x + r.w - 1, r.y + r.h - 1}, std::pair{r.x + 1, r.y + r.h - 2}}) {
      std::size_t at = (std::size_t(y - fy) * width + (x - fx)) * 4;
      EXPECT_EQ(std::uint8_t(picture[at]), palette[n % 6][0]) << name << " at " << x << "," << y;
      EXPECT_EQ(std::uint8_t(picture[at + 1]), palette[n % 6][1]) << name;
      EXPECT_EQ(std::uint8_t(picture[at + 2]), palette[n % 6][2]) << name;
    }
  }
  // The numbers belong to carol's session: another agent has none.
  Answer erin = input("{\"action\":\"click\",\"element\":" + std::to_string(numbers["Alpha"]) + ",\"agent\":\"erin\"}");
  EXPECT_EQ(erin.status, 400) << erin.text;
  EXPECT_TRUE(erin.error().starts_with("bad_request: no element snapshot yet")) << erin.text;
  for (const std::string name : {"Gamma", "Alpha"}) {
    Answer r = input("{\"action\":\"click\",\"element\":" + std::to_string(numbers[name]) + ",\"agent\":\"carol\"}");
    EXPECT_EQ(r.status, 200) << r.text;
    EXPECT_EQ(desktop_->next_click(), name);
  }
}

}  // namespace

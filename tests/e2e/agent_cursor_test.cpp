// The agent cursor of the real helper on a desktop of the test's own: an
// override-redirect window in the chosen colour beside the pointer while an
// agent acts, found with xwininfo and xprop and seen in a screenshot, and
// never in the windows route.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <regex>
#include <string>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/desktop.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace j8::e2e::desktop;

struct Overlay {
  std::string id;
  int x = 0, y = 0, w = 0, h = 0;
};

// The overlay among the root's children, by its title.
std::optional<Overlay> find_overlay(const Desktop& d) {
  // 0x600001 "Cua.AgentCursorOverlay": ()  48x18+314+414  +314+414
  std::string tree = d.must({"xwininfo", "-root", "-children"});
  std::smatch m;
  if (!std::regex_search(tree, m, std::regex(R"((0x[0-9a-f]+) "Cua\.AgentCursorOverlay".*?(\d+)x(\d+)\+(-?\d+)\+(-?\d+))"))) {
    return std::nullopt;
  }
  return Overlay{m[1].str(), std::stoi(m[4]), std::stoi(m[5]), std::stoi(m[2]), std::stoi(m[3])};
}

class AgentCursorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new Desktop();
    home_ = new j8::fs::test::TempDir();
    j8::e2e::write_script(home_->path() / "bin", "pkcheck", "exit 0\n");
    port_ = j8::e2e::free_port();
    daemon_ = new j8::e2e::Daemon(home_->path(), std::to_string(port_));
    env_ = {{"DISPLAY", desktop_->display()},
            {"PATH", (home_->path() / "bin").string() + ":/usr/bin:/bin"},
            {"J8_COMPUTER_USE_BIN", helper_program()}};
    daemon_->env = env_;
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper installed")) << daemon_->log();
    ASSERT_TRUE(j8({"policy", "set", "control", "allow"}).status.success());
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete home_;
    delete desktop_;
  }
  static j8::process::CaptureResult j8(std::vector<std::string> args) {
    args.insert(args.begin(), J8_PROGRAM);
    j8::process::CaptureOptions o;
    o.env_changes = env_;
    o.env_changes["XDG_CONFIG_HOME"] = home_->path().string();
    o.env_changes["J8_DAEMON_PORT"] = std::to_string(port_);
    o.env_changes["XDG_RUNTIME_DIR"] = daemon_->runtime_dir().string();
    o.timeout = 60s;
    return j8::process::run_capture(args, o);
  }
  static Shot input(const std::string& body) {
    return fetch(port_, "/v1/input", {"-X", "POST", "-H", "content-type: application/json", "--data-binary", body});
  }

  static Desktop* desktop_;
  static j8::fs::test::TempDir* home_;
  static std::uint16_t port_;
  static j8::e2e::Daemon* daemon_;
  static std::map<std::string, std::optional<std::string>> env_;
};
Desktop* AgentCursorTest::desktop_ = nullptr;
j8::fs::test::TempDir* AgentCursorTest::home_ = nullptr;
std::uint16_t AgentCursorTest::port_ = 0;
j8::e2e::Daemon* AgentCursorTest::daemon_ = nullptr;
std::map<std::string, std::optional<std::string>> AgentCursorTest::env_;

TEST_F(AgentCursorTest, ShownBesideThePointerInTheChosenColour) {
  ASSERT_TRUE(j8({"cursor-color", "#3b82f6"}).status.success());
  // Moves to two places; the overlay stands 14 pixels right of and below
  // the pointer each time, wide enough for the label "tester".
  for (auto [px, py] : {std::pair{300, 400}, std::pair{520, 180}}) {
    // It hides 3 s after the last action: a slow machine gets another go.
    bool seen = false;
    for (int attempt = 0; attempt < 3 && !seen; ++attempt) {
      Shot m = input(R"({"action":"move","agent":"tester","x":)" + std::to_string(px) + R"(,"y":)" + std::to_string(py) + "}");
      ASSERT_EQ(m.status, 200) << m.body;
      std::optional<Overlay> o = find_overlay(*desktop_);
      ASSERT_TRUE(o) << desktop_->must({"xwininfo", "-root", "-children"});
      EXPECT_EQ(o->x, px + 14);
      EXPECT_EQ(o->y, py + 14);
      EXPECT_EQ(o->w, 12 + 6 * 6);
      std::string info = desktop_->must({"xwininfo", "-id", o->id});
      EXPECT_NE(info.find("Override Redirect State: yes"), std::string::npos) << info;
      Shot s = fetch(port_, "/v1/screenshot?format=png&scale=1");
      ASSERT_EQ(s.status, 200);
      std::string picture = decoded(s.body, "png");
      std::size_t at = (std::size_t(o->y + 1) * 960 + (o->x + 1)) * 4;
      if (desktop_->must({"xwininfo", "-id", o->id}).find("IsViewable") == std::string::npos) continue;
      seen = true;
      EXPECT_NE(info.find("Map State: IsViewable"), std::string::npos) << info;
      EXPECT_EQ(std::uint8_t(picture.at(at)), 0x3B);
      EXPECT_EQ(std::uint8_t(picture.at(at + 1)), 0x82);
      EXPECT_EQ(std::uint8_t(picture.at(at + 2)), 0xF6);
      EXPECT_EQ(desktop_->must({"xprop", "-id", o->id, "_NET_WM_NAME"}),
                "_NET_WM_NAME(UTF8_STRING) = \"Cua.AgentCursorOverlay\"\n");
    }
    EXPECT_TRUE(seen) << px << "," << py;
  }
  Shot w = fetch(port_, "/v1/windows");
  ASSERT_EQ(w.status, 200);
  EXPECT_EQ(w.body.find("Cua."), std::string::npos) << w.body;
  // Without actions it goes away.
  bool hidden = false;
  for (int i = 0; i < 100 && !hidden; ++i) {
    std::optional<Overlay> o = find_overlay(*desktop_);
    hidden = o && desktop_->must({"xwininfo", "-id", o->id}).find("IsUnMapped") != std::string::npos;
    if (!hidden) std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(hidden);
  ASSERT_TRUE(j8({"cursor-color", "default"}).status.success());
}

// The pointer's clicks go through it to the window below.
TEST_F(AgentCursorTest, ClicksPassThrough) {
  const int x = kWinX + 100, y = kWinY + 100;
  ASSERT_EQ(input(R"({"action":"move","x":)" + std::to_string(x - 14) + R"(,"y":)" + std::to_string(y - 14) + "}").status, 200);
  std::optional<Overlay> o = find_overlay(*desktop_);
  ASSERT_TRUE(o);
  ASSERT_EQ(o->x, x);
  // xdotool moves the pointer onto the overlay, which stays where it is:
  // the window below still gets the press.
  desktop_->drain_events();
  desktop_->must({"xdotool", "mousemove", std::to_string(x + 2), std::to_string(y + 2), "click", "1"});
  EXPECT_EQ(desktop_->next_event("press"), "press 1 " + std::to_string(x + 2) + " " + std::to_string(y + 2));
}

}  // namespace

// Labelled screenshots from the real daemon on a desktop of the test's own:
// a helper program of the test's (canned window list and element state in
// screen pixels) gives the elements, and the marks are looked for in the
// decoded picture where those elements are.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"
#include "tests/e2e/support/desktop.hpp"

namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using namespace j8::e2e::desktop;

struct Rgb {
  std::uint8_t r, g, b;
  bool operator==(const Rgb&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Rgb& c) {
  return o << int(c.r) << "," << int(c.g) << "," << int(c.b);
}
// The marks' colours of elements 1 and 3.
constexpr Rgb kMark1{30, 120, 230}, kMark3{200, 60, 200};
constexpr Rgb kRed{255, 0, 0}, kWhite{255, 255, 255};

Rgb pixel(const std::string& rgba, int width, int x, int y) {
  std::size_t at = (std::size_t(y) * width + x) * 4;
  return {std::uint8_t(rgba.at(at)), std::uint8_t(rgba.at(at + 1)), std::uint8_t(rgba.at(at + 2))};
}

std::string base64_decoded(const std::string& text) {
  j8::process::CaptureOptions o;
  o.stdin_data = text;
  o.timeout = 30s;
  return j8::process::run_capture({"base64", "-d"}, o).out;
}

struct Element {
  std::string role, label;
  int x, y, w, h;  // on the screen
  bool enabled;
};

// A helper that lists `window` and reads it as `elements`, whatever it is
// asked about; every other tool succeeds.
std::string fake_helper(const json::object& window, const std::vector<Element>& elements) {
  json::array list;
  int token = 0;
  for (const auto& e : elements) {
    list.push_back(json::object{{"role", e.role},
                                {"label", e.label},
                                {"frame", json::object{{"x", e.x}, {"y", e.y}, {"w", e.w}, {"h", e.h}}},
                                {"actions", json::array{"press"}},
                                {"element_token", "t" + std::to_string(++token)},
                                {"enabled", e.enabled}});
  }
  json::object bounds{{"x", window.at("x")}, {"y", window.at("y")}, {"width", window.at("w")},
                      {"height", window.at("h")}};
  json::object listed{{"window_id", window.at("id")}, {"pid", window.at("pid")}, {"app_name", window.at("app")},
                      {"title", window.at("title")}, {"bounds", bounds}, {"on_current_space", true}};
  json::object state{{"app_name", window.at("app")}, {"window_title", window.at("title")},
                     {"pid", window.at("pid")},      {"window_bounds", bounds},
                     {"coordinate_frame", "desktop"}, {"snapshot_id", "s1"},
                     {"elements", list}};
  return "#!/usr/bin/python3\n"
         "import json, sys\n"
         "WINDOWS = json.loads(" + json::serialize(json::value(json::serialize(json::array{listed}))) + ")\n"
         "STATE = json.loads(" + json::serialize(json::value(json::serialize(state))) + ")\n"
         R"PY(for line in sys.stdin:
    m = json.loads(line)
    if 'id' not in m:
        continue
    r = {}
    if m.get('method') == 'tools/call':
        name = m['params']['name']
        sc = {'windows': WINDOWS} if name == 'list_windows' else STATE if name == 'get_window_state' else {}
        r = {'content': [{'type': 'text', 'text': name}], 'isError': False, 'structuredContent': sc}
    print(json.dumps({'jsonrpc': '2.0', 'id': m['id'], 'result': r}), flush=True)
)PY";
}

class LabelledScreenshotTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new Desktop();
    home_ = new j8::fs::test::TempDir();
    // The helper starts at the first call, so its canned answers can be
    // written once the daemon has shown where the test window is.
    const auto helper = home_->path() / "helper";
    j8::e2e::write_script(helper, "j8-computer-use", "exit 1\n");
    j8::e2e::write_script(home_->path() / "bin", "pkcheck", "exit 0\n");
    port_ = j8::e2e::free_port();
    daemon_ = new j8::e2e::Daemon(home_->path(), std::to_string(port_));
    daemon_->env = {{"DISPLAY", desktop_->display()},
                    {"J8_COMPUTER_USE_BIN", (helper / "j8-computer-use").string()},
                    {"PATH", (home_->path() / "bin").string() + ":/usr/bin:/bin"},
                    {"J8_LOG", "debug"}};
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper installed")) << daemon_->log();
    json::value windows = json::parse(fetch(port_, "/v1/windows").body);
    for (const auto& v : windows.as_array()) {
      if (v.at("id").to_number<std::uint32_t>() == desktop_->window_id()) frame_ = v.as_object();
    }
    ASSERT_FALSE(frame_.empty());
    std::string info = desktop_->must({"xwininfo", "-id", std::to_string(desktop_->window_id())});
    std::smatch ax, ay;
    ASSERT_TRUE(std::regex_search(info, ax, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")));
    ASSERT_TRUE(std::regex_search(info, ay, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")));
    cx_ = std::stoi(ax[1]);
    cy_ = std::stoi(ay[1]);
    elements_ = {{"push button", "OK", cx_ + 20, cy_ + 30, 80, 40, true},
                 {"push button", "Greyed", cx_ + 120, cy_ + 30, 60, 30, false},
                 {"text", "Name", cx_ + 220, cy_ + 170, 120, 50, true}};
    j8::e2e::write_script(helper, "j8-computer-use", fake_helper(frame_, elements_));
    desktop_->must({"wmctrl", "-i", "-a", std::to_string(desktop_->window_id())});
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete home_;
    delete desktop_;
  }

  static Desktop* desktop_;
  static j8::fs::test::TempDir* home_;
  static std::uint16_t port_;
  static j8::e2e::Daemon* daemon_;
  static json::object frame_;
  static int cx_, cy_;
  static std::vector<Element> elements_;
};
Desktop* LabelledScreenshotTest::desktop_ = nullptr;
j8::fs::test::TempDir* LabelledScreenshotTest::home_ = nullptr;
std::uint16_t LabelledScreenshotTest::port_ = 0;
j8::e2e::Daemon* LabelledScreenshotTest::daemon_ = nullptr;
json::object LabelledScreenshotTest::frame_;
int LabelledScreenshotTest::cx_ = 0, LabelledScreenshotTest::cy_ = 0;
std::vector<Element> LabelledScreenshotTest::elements_;

// One window, one display: the marks of the enabled elements where they
// are on the picture, what lies beside them untouched, and the list.
TEST_F(LabelledScreenshotTest, MarksSitOnTheElements) {
  const int fx = frame_.at("x").to_number<int>(), fy = frame_.at("y").to_number<int>();
  const int fw = frame_.at("w").to_number<int>(), fh = frame_.at("h").to_number<int>();
  const std::string win = std::to_string(desktop_->window_id());
  json::array displays = json::parse(fetch(port_, "/v1/displays").body).as_array();
  const std::string right = std::to_string(displays.at(1).at("id").to_number<std::uint32_t>());
  struct Case {
    std::string query;
    int origin_x, origin_y, width, height;
    bool marked;
  };
  for (const auto& c : std::vector<Case>{
           {"window=" + win, fx, fy, fw, fh, true},
           {"display=" + right, 960, 0, 960, 1080, true},
           // The primary display is the left one, and the window lies on the
           // right one: nothing to mark.
           {"", 0, 0, 960, 1080, false},
       }) {
    Shot s = fetch(port_, "/v1/screenshot?labeled=true&format=png&scale=1&" + c.query);
    if (s.status != 200) daemon_->wait_for("(the rest of the log)", 2s);
    ASSERT_EQ(s.status, 200) << c.query << " " << s.body << daemon_->log();
    EXPECT_EQ(s.header("content-type"), "image/png");
    EXPECT_EQ(s.header("cache-control"), "no-store");
    EXPECT_EQ(s.header("x-j8-width"), std::to_string(c.width)) << c.query;
    EXPECT_EQ(s.header("x-j8-height"), std::to_string(c.height)) << c.query;
    EXPECT_EQ(s.header("x-j8-scale"), "1");
    EXPECT_EQ(s.header("x-j8-window"), win) << c.query;
    json::value listed = json::parse(base64_decoded(s.header("x-j8-elements")));
    const auto& e1 = elements_[0];
    const auto& e3 = elements_[2];
    auto entry = [](int n, const Element& e) {
      return json::object{{"n", n}, {"role", e.role}, {"label", e.label}, {"x", e.x},
                          {"y", e.y}, {"w", e.w},       {"h", e.h}};
    };
    EXPECT_EQ(listed, c.marked ? json::value(json::array{entry(1, e1), entry(3, e3)}) : json::value(json::array{}))
        << c.query;
    std::string picture = decoded(s.body, "png");
    ASSERT_EQ(picture.size(), std::size_t(c.width) * c.height * 4) << c.query;
    if (!c.marked) continue;
    auto at = [&](int sx, int sy) { return pixel(picture, c.width, sx - c.origin_x, sy - c.origin_y); };
    // Element 1: its frame's corners, its tag, the white stroke of its "1",
    // the window's red inside the box past the tag.
    EXPECT_EQ(at(e1.x, e1.y), kMark1) << c.query;
    EXPECT_EQ(at(e1.x + e1.w - 1, e1.y + e1.h - 1), kMark1) << c.query;
    EXPECT_EQ(at(e1.x + 2, e1.y + 2), kMark1) << c.query;
    EXPECT_EQ(at(e1.x + 6, e1.y + 2), kWhite) << c.query;
    EXPECT_EQ(at(e1.x + 40, e1.y + 25), kRed) << c.query;
    // The disabled element is left as the screen shows it.
    const auto& e2 = elements_[1];
    EXPECT_EQ(at(e2.x, e2.y), kRed) << c.query;
    EXPECT_EQ(at(e3.x, e3.y), kMark3) << c.query;
    EXPECT_EQ(at(e3.x + e3.w - 2, e3.y + e3.h - 2), kMark3) << c.query;
    // The marks are on our picture only.
    std::string screen = desktop_->root_pixels(e1.x, e1.y, 1, 1);
    EXPECT_EQ(pixel(screen, 1, 0, 0), kRed);
  }
}

TEST_F(LabelledScreenshotTest, JpegAtHalfSize) {
  Shot s = fetch(port_, "/v1/screenshot?labeled=true&window=" + std::to_string(desktop_->window_id()));
  ASSERT_EQ(s.status, 200) << s.body;
  EXPECT_EQ(s.header("content-type"), "image/jpeg");
  EXPECT_EQ(s.header("x-j8-scale"), "0.5");
  const int w = (frame_.at("w").to_number<int>() + 1) / 2, h = (frame_.at("h").to_number<int>() + 1) / 2;
  EXPECT_EQ(s.header("x-j8-width"), std::to_string(w));
  EXPECT_EQ(decoded(s.body, "jpeg").size(), std::size_t(w) * h * 4);
  EXPECT_EQ(json::parse(base64_decoded(s.header("x-j8-elements"))).as_array().size(), 2u);
}

}  // namespace

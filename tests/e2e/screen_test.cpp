// The real daemon on an X desktop of its own: an Xvfb with two RandR
// monitors, openbox, and a window of known colours. Its displays, windows
// and pictures are checked against the X peers (xrandr, wmctrl, xwininfo,
// xprop, ImageMagick's import and convert).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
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

using namespace j8::e2e::desktop;

// The desktop, the home folder and the daemon are made once and shared by the tests of this suite,
// so a test has to put back what it changes: AMinimisedWindowHasNoPicture, for one, kills its
// extra window before it ends. The setup names no computer-use helper, which is what lets
// ScreenshotRefusals expect a 501 for a labelled picture.
class ScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new Desktop();
    home_ = new j8::fs::test::TempDir();
    // The port is chosen here rather than by the daemon, because the same number goes to the
    // daemon as an argument and to get() for its requests.
    port_ = j8::e2e::free_port();
    daemon_ = new j8::e2e::Daemon(home_->path(), std::to_string(port_));
    // The daemon has to learn of the test's own display before it starts; otherwise it would not
    // be looking at the desktop that the X tools are asked about.
    daemon_->env["DISPLAY"] = desktop_->display();
    daemon_->start();
    // The text stops at "helper", without the "installed" that ComputerUseTest waits for: this
    // suite needs the daemon past its search for a helper, not a helper that was found.
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
  }
  static void TearDownTestSuite() {
    // The reverse of the order in setup: the daemon uses both the home folder and the display, so
    // it goes before them.
    delete daemon_;
    delete home_;
    delete desktop_;
  }

  // The strings in `extra` are further command-line arguments for the request, such as "-X",
  // "POST"; without them it is a plain GET.
  static Shot get(const std::string& path, std::vector<std::string> extra = {}) {
    return fetch(port_, path, std::move(extra));
  }

  static Desktop* desktop_;
  static j8::fs::test::TempDir* home_;
  static std::uint16_t port_;
  static j8::e2e::Daemon* daemon_;
};
Desktop* ScreenTest::desktop_ = nullptr;
j8::fs::test::TempDir* ScreenTest::home_ = nullptr;
std::uint16_t ScreenTest::port_ = 0;
j8::e2e::Daemon* ScreenTest::daemon_ = nullptr;

TEST_F(ScreenTest, DisplaysAreXrandrsMonitors) {
  // " 0: +*left 960/254x1080/286+0+0  screen"
  std::string listing = desktop_->must({"xrandr", "--listmonitors"});
  // The groups are the star of the primary monitor, name, width, height, x and y; the millimetres
  // after the slashes are skipped. The sample line above gives "*", "left", 960, 1080, 0 and 0.
  // The star group is optional, so a monitor that is not primary matches with an empty first
  // group.
  std::regex line(R"(^\s*\d+: \+?(\*?)(\S+) (\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+))");
  std::vector<std::smatch> monitors;
  std::istringstream in(listing);
  json::array expected;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    // xrandr's heading line, which gives the number of monitors, does not match and is passed
    // over.
    if (!std::regex_search(l, m, line)) continue;
    expected.push_back(json::object{{"name", m[2].str()},
                                    {"x", std::stoi(m[5].str())},
                                    {"y", std::stoi(m[6].str())},
                                    {"w", std::stoi(m[3].str())},
                                    {"h", std::stoi(m[4].str())},
                                    {"primary", m[1].str() == "*"}});
  }
  // If the pattern stopped matching, the expected list would be empty and the comparisons below
  // would check nothing; a fixed count of two rules that out.
  ASSERT_EQ(expected.size(), 2u) << listing;
  Shot s = get("/v1/displays");
  ASSERT_EQ(s.status, 200) << s.body;
  json::array got = json::parse(s.body).as_array();
  ASSERT_EQ(got.size(), expected.size()) << s.body;
  // Entries are compared by position, so the daemon has to list the monitors in xrandr's order,
  // not merely list the same ones.
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& g = got[i].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : g) keys.emplace_back(kv.key());
    // Comparing vectors fixes the order of the members too, since a parsed JSON object keeps the
    // order of its text. A new, missing or moved member fails here.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "x", "y", "w", "h", "primary", "scale_factor",
                                              "refresh_hz", "stream_id"}));
    // This walks the members of the expected object, so the values of id, refresh_hz and stream_id
    // are not compared with xrandr: for those the check above asks only that they are present.
    for (const auto& kv : expected[i].as_object()) EXPECT_EQ(g.at(kv.key()), kv.value()) << kv.key() << " " << s.body;
    EXPECT_EQ(g.at("scale_factor"), json::value(1.0));
  }
  // The info answer lists the same displays.
  Shot info = get("/v1/info");
  ASSERT_EQ(info.status, 200);
  // Whole arrays are compared, so ids and refresh rates have to agree between the two answers as
  // well, not just the geometry.
  EXPECT_EQ(json::parse(info.body).at("displays"), json::value(got));
}

TEST_F(ScreenTest, WindowsAreWmctrlsWithTheirFrames) {
  // Activated through the window manager, it has the focus.
  desktop_->must({"wmctrl", "-i", "-a", std::to_string(desktop_->window_id())});
  // The window manager handles the activation in its own time, so this polls up to 50 times, 100
  // ms apart, about five seconds. xdotool prints the id in decimal with a newline, hence the "\n"
  // in the comparison. Running out of tries is not reported here; the focus checks at the end of
  // the test catch it.
  for (int i = 0; i < 50 && desktop_->run({"xdotool", "getactivewindow"}).out != std::to_string(desktop_->window_id()) + "\n"; ++i) {
    std::this_thread::sleep_for(100ms);
  }
  Shot s = get("/v1/windows");
  ASSERT_EQ(s.status, 200) << s.body;
  json::array got = json::parse(s.body).as_array();
  // "0x00400003  0 1234   1100 200  400 300  host j8 screen test window"
  std::string listing = desktop_->must({"wmctrl", "-lpG"});
  // The groups are the id in hex, pid, width, height and title. The sample line gives 00400003,
  // 1234, 400, 300 and "j8 screen test window". The title may hold spaces, so it takes the rest of
  // the line after the host name. The x and y columns are skipped, as the position is taken from
  // xwininfo below.
  std::regex row(R"(^0x([0-9a-f]+)\s+-?\d+\s+(\d+)\s+-?\d+\s+-?\d+\s+(\d+)\s+(\d+)\s+\S+\s+(.*)$)");
  std::istringstream in(listing);
  std::size_t listed = 0;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, row)) << l;
    ++listed;
    // wmctrl prints ids in hex and the daemon in decimal: 0x00400003 is 4194307 in the JSON.
    std::uint32_t id = static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
    // This points into `got`, which therefore has to stay unchanged while the pointer is in use.
    const json::object* w = nullptr;
    for (const auto& v : got) {
      if (v.at("id").to_number<std::uint32_t>() == id) w = &v.as_object();
    }
    ASSERT_NE(w, nullptr) << l << "\n" << s.body;
    EXPECT_EQ(w->at("pid").to_number<std::uint32_t>(), std::stoul(m[2].str()));
    EXPECT_EQ(w->at("title").as_string(), m[5].str());
    // Our frame is the client area widened by the frame extents.
    std::string extents = desktop_->must({"xprop", "-id", std::to_string(id), "_NET_FRAME_EXTENTS"});
    std::smatch e;
    ASSERT_TRUE(std::regex_search(extents, e, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))"))) << extents;
    // The property lists left, right, top, bottom, in that order. With extents 1, 1, 20, 5 and a
    // client area of 400x300, the frame has to be 402 wide and 325 high.
    int left = std::stoi(e[1]), right = std::stoi(e[2]), top = std::stoi(e[3]), bottom = std::stoi(e[4]);
    EXPECT_EQ(w->at("w").to_number<int>(), std::stoi(m[3].str()) + left + right);
    EXPECT_EQ(w->at("h").to_number<int>(), std::stoi(m[4].str()) + top + bottom);
    std::string info = desktop_->must({"xwininfo", "-id", std::to_string(id)});
    std::smatch ax, ay;
    ASSERT_TRUE(std::regex_search(info, ax, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")));
    ASSERT_TRUE(std::regex_search(info, ay, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")));
    // xwininfo gives the corner of the client area on the screen, so the frame starts further left
    // and up by the left and top extents. A client corner at 1101,220 with extents of 1 and 20
    // means a frame at 1100,200.
    EXPECT_EQ(w->at("x").to_number<int>(), std::stoi(ax[1]) - left);
    EXPECT_EQ(w->at("y").to_number<int>(), std::stoi(ay[1]) - top);
  }
  // The loop has shown that each window of wmctrl's is in the answer; equal counts then show that
  // the answer holds no further ones.
  EXPECT_EQ(listed, got.size()) << listing << "\n" << s.body;
  // Ours, named by its program, and the one with the focus.
  const json::object* ours = nullptr;
  for (const auto& v : got) {
    if (v.at("id").to_number<std::uint32_t>() == desktop_->window_id()) ours = &v.as_object();
  }
  ASSERT_NE(ours, nullptr) << s.body;
  EXPECT_EQ(ours->at("app").as_string(), "j8_screen_window");
  EXPECT_EQ(ours->at("pid").to_number<pid_t>(), desktop_->window_pid());
  std::string active = desktop_->must({"xdotool", "getactivewindow"});
  // std::stoul stops at the newline that ends xdotool's output, so the text needs no trimming.
  EXPECT_EQ(std::stoul(active), desktop_->window_id());
  EXPECT_TRUE(ours->at("focused").as_bool()) << s.body;
}

TEST_F(ScreenTest, PicturesMatchImportPixelForPixel) {
  // The window at full size in PNG: exactly the root's pixels under its frame.
  Shot w = get("/v1/screenshot?window=" + std::to_string(desktop_->window_id()) + "&format=png&scale=1");
  ASSERT_EQ(w.status, 200) << w.body;
  EXPECT_EQ(w.header("content-type"), "image/png");
  EXPECT_EQ(w.header("cache-control"), "no-store");
  EXPECT_EQ(w.header("x-j8-scale"), "1");
  Shot list = get("/v1/windows");
  json::object frame;
  // The parsed document is kept in a variable so that the array the loop walks outlives the
  // expression that made it.
  json::value listed = json::parse(list.body);
  for (const auto& v : listed.as_array()) {
    if (v.at("id").to_number<std::uint32_t>() == desktop_->window_id()) frame = v.as_object();
  }
  // If the window was not in the list, `frame` is still empty and at() throws, which fails the
  // test here instead of comparing against a made-up rectangle.
  const int fx = frame.at("x").to_number<int>(), fy = frame.at("y").to_number<int>();
  const int fw = frame.at("w").to_number<int>(), fh = frame.at("h").to_number<int>();
  EXPECT_EQ(w.header("x-j8-width"), std::to_string(fw));
  EXPECT_EQ(w.header("x-j8-height"), std::to_string(fh));
  std::string ours = decoded(w.body, "png");
  // Decoded pictures hold four bytes per pixel. The size is asserted first because the colour
  // probes below index straight into the buffer.
  ASSERT_EQ(ours.size(), std::size_t(fw) * fh * 4);
  // The two buffers are compared inside EXPECT_TRUE, so a mismatch prints the short message and
  // not the raw bytes of both pictures.
  EXPECT_TRUE(ours == desktop_->root_pixels(fx, fy, fw, fh)) << "window picture differs from import's";
  // The known colours at the quadrants' centres of the client area.
  std::string client = desktop_->must({"xwininfo", "-id", std::to_string(desktop_->window_id())});
  std::smatch ax, ay;
  ASSERT_TRUE(std::regex_search(client, ax, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")));
  ASSERT_TRUE(std::regex_search(client, ay, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")));
  // The offset of the client area inside the picture, which starts at the frame's corner. A client
  // corner at 1101,220 in a frame at 1100,200 gives 1,20.
  const int cx = std::stoi(ax[1]) - fx, cy = std::stoi(ay[1]) - fy;
  struct Probe {
    int x, y;
    std::uint8_t r, g, b;
  };
  // The points are a quarter and three quarters along each side, the middle of each quadrant and
  // so well away from the borders between colours. Red and green are expected at the top, blue and
  // white at the bottom.
  for (const Probe& p : {Probe{kWinW / 4, kWinH / 4, 255, 0, 0}, Probe{3 * kWinW / 4, kWinH / 4, 0, 255, 0},
                         Probe{kWinW / 4, 3 * kWinH / 4, 0, 0, 255}, Probe{3 * kWinW / 4, 3 * kWinH / 4, 255, 255, 255}}) {
    // Rows are as wide as the frame, not the client area. With a frame 402 wide, an offset of 1,20
    // and a probe at 100,75, the pixel is (95 * 402 + 101) * 4 = 153164 bytes in. The cast makes
    // the multiplication run in std::size_t.
    std::size_t at = (std::size_t(cy + p.y) * fw + (cx + p.x)) * 4;
    // A std::string holds char, which may be signed: without the cast a byte of 255 could read as
    // -1 and differ from the probe's value.
    EXPECT_EQ(std::uint8_t(ours[at]), p.r) << p.x << "," << p.y;
    EXPECT_EQ(std::uint8_t(ours[at + 1]), p.g);
    EXPECT_EQ(std::uint8_t(ours[at + 2]), p.b);
    EXPECT_EQ(std::uint8_t(ours[at + 3]), 255);
  }
  // The right display by its id, whole.
  json::array displays = json::parse(get("/v1/displays").body).as_array();
  // The second entry is the right monitor, which relies on the listing order that
  // DisplaysAreXrandrsMonitors checks. Its rectangle on the root is 960,0 with a size of 960x1080.
  const auto& right = displays.at(1).as_object();
  // The format is written in capitals here, in contrast to the request above, so this also shows
  // that its case does not matter.
  Shot d = get("/v1/screenshot?display=" + std::to_string(right.at("id").to_number<std::uint32_t>()) +
               "&format=PNG&scale=1");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(decoded(d.body, "png"), desktop_->root_pixels(960, 0, 960, 1080));
  // The default: the primary display, half size, JPEG.
  Shot j = get("/v1/screenshot");
  // The primary monitor is 960x1080, so the default scale of 0.5 gives 480x540.
  ASSERT_EQ(j.status, 200) << j.body;
  EXPECT_EQ(j.header("content-type"), "image/jpeg");
  EXPECT_EQ(j.header("x-j8-width"), "480");
  EXPECT_EQ(j.header("x-j8-height"), "540");
  EXPECT_EQ(j.header("x-j8-scale"), "0.5");
  // JPEG is lossy, so its pixels cannot be held against import's; that the picture decodes to the
  // announced size is what can be checked.
  EXPECT_EQ(decoded(j.body, "jpeg").size(), std::size_t(480) * 540 * 4);
}

TEST_F(ScreenTest, ScreenshotRefusals) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  const std::string win = std::to_string(desktop_->window_id());
  // These rows compare the full error text. "GIF" comes back as "gif", so the format is put in
  // lower case before it is judged. NaN gets the range message, not a parse error. The row with
  // both display and window is refused for the pair, before either id is looked up and in spite of
  // labeled=true. The last row names a real window, so that the absent helper is the reason left
  // for refusing.
  for (const auto& c : std::vector<Case>{
           {"scale=0.09", 400, "bad_request: scale must be between 0.1 and 1.0"},
           {"scale=1.5", 400, "bad_request: scale must be between 0.1 and 1.0"},
           {"scale=NaN", 400, "bad_request: scale must be between 0.1 and 1.0"},
           {"format=GIF", 400, "bad_request: format must be jpeg or png (got gif)"},
           {"format=", 400, "bad_request: format must be jpeg or png (got )"},
           {"display=1&window=2&labeled=true", 400, "bad_request: pass either display or window, not both"},
           {"display=4242", 404, "not_found: no display with id 4242 (see `displays` in GET /v1/info)"},
           {"window=4242", 404, "not_found: no window with id 4242 (see GET /v1/windows)"},
           {"labeled=true&window=" + win, 501,
            "unsupported: the computer-use helper (j8-computer-use) is not installed next to j8; build it with "
            "remote/j8d/scripts/build-computer-use.sh"},
       }) {
    Shot s = get("/v1/screenshot?" + c.query);
    EXPECT_EQ(s.status, c.status) << c.query << " " << s.body;
    EXPECT_EQ(error_of(s), c.error) << c.query;
  }
  // These two fail while the query is being read, before its values are judged: `labeled` does not
  // take 1 for true, and a parameter may not be given twice. The wording after the prefix is left
  // open.
  for (std::string q : {"labeled=1", "scale=0.5&scale=0.6"}) {
    Shot s = get("/v1/screenshot?" + q);
    EXPECT_EQ(s.status, 400) << q;
    EXPECT_TRUE(error_of(s).starts_with("bad_request: invalid query string: ")) << q << " " << s.body;
  }
  // Ends of the range, and an unknown key, are fine.
  for (std::string q : {"scale=0.1", "scale=1&foo=1"}) EXPECT_EQ(get("/v1/screenshot?" + q).status, 200) << q;
}

// A minimised window has no picture (the window list leaves it out too):
// not a black one.
TEST_F(ScreenTest, AMinimisedWindowHasNoPicture) {
  j8::process::SpawnOptions o;
  o.argv = {window_program(), "j8 minimised window", "100", "600", "200", "150"};
  o.env_changes = {{"DISPLAY", desktop_->display()}};
  // The program reports "ready <window id>" on its output, so that output has to be a pipe the
  // test can read.
  o.out = j8::process::Stdio::Pipe;
  j8::process::Child other = j8::process::spawn(o);
  std::string ready = read_line(other.stdout_fd(), 20s);
  ASSERT_TRUE(ready.starts_with("ready ")) << ready;
  // "ready " is six characters long, so "ready 4194307" leaves "4194307", kept as text because it
  // goes into URLs, arguments and error messages as it is.
  const std::string id = ready.substr(6);
  wait_managed(desktop_->display(), static_cast<std::uint32_t>(std::stoul(id)), "the second window");
  // The control for what follows: the same request succeeds while the window is shown, so the
  // later 404 comes from minimising it and not from a wrong id.
  EXPECT_EQ(get("/v1/screenshot?format=png&window=" + id).status, 200);
  desktop_->must({"xdotool", "windowminimize", "--sync", id});
  // Wait up to 100 times 50 ms, about five seconds, until the window's state property names it
  // hidden, so that the requests below meet a window whose new state has been published.
  for (int i = 0; i < 100 && desktop_->must({"xprop", "-id", id, "_NET_WM_STATE"}).find("HIDDEN") == std::string::npos;
       ++i) {
    std::this_thread::sleep_for(50ms);
  }
  // The very text an unknown id gets in ScreenshotRefusals: a minimised window is answered as if
  // it did not exist.
  const std::string gone = "not_found: no window with id " + id + " (see GET /v1/windows)";
  Shot plain = get("/v1/screenshot?format=png&window=" + id);
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(error_of(plain), gone);
  // Storing a capture goes through another route and has to refuse in the same way. The id is
  // joined in without quotes, so it arrives as a JSON number.
  Shot stored = get("/v1/captures", {"-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                     R"({"window":)" + id + "}"});
  EXPECT_EQ(stored.status, 404);
  EXPECT_EQ(error_of(stored), gone);
  EXPECT_EQ(get("/v1/windows").body.find("j8 minimised window"), std::string::npos);
  // The suite shares this desktop, so the second window must not outlive the test; wait() then
  // reaps the killed process.
  other.kill_group(SIGKILL);
  other.wait();
}

TEST_F(ScreenTest, CapturesAreStored) {
  // With `typed` false the JSON content type is left out. The service then refuses even a
  // well-formed "{}" as an invalid JSON body, which one of the cases below checks.
  auto post = [](const std::string& body, bool typed = true) {
    std::vector<std::string> extra{"-X", "POST", "--data-binary", body};
    if (typed) extra.insert(extra.end(), {"-H", "content-type: application/json"});
    return get("/v1/captures", extra);
  };
  // An empty object takes the defaults for captures, which differ from those of GET
  // /v1/screenshot: the primary display as a PNG at full size, 960x1080, instead of a half-size
  // JPEG.
  Shot s = post("{}");
  ASSERT_EQ(s.status, 200) << s.body;
  json::object meta = json::parse(s.body).as_object();
  EXPECT_EQ(meta.at("kind").as_string(), "screenshot");
  EXPECT_EQ(meta.at("mime").as_string(), "image/png");
  EXPECT_EQ(meta.at("width").to_number<int>(), 960);
  EXPECT_EQ(meta.at("height").to_number<int>(), 1080);
  // The member echoes what was asked for, not what was pictured: it stays null although the
  // picture shows the primary display.
  EXPECT_TRUE(meta.at("display").is_null());
  EXPECT_TRUE(meta.at("note").is_null());
  EXPECT_FALSE(meta.contains("file"));
  EXPECT_TRUE(std::regex_match(std::string(meta.at("created_at").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  std::string id(meta.at("id").as_string());
  // The id is also the base name of the stored files, as the paths below show; this pattern keeps
  // it to digits, a "T", a dash and lower-case hex.
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{8}T\d{9}-[0-9a-f]{4})"))) << id;
  auto folder = daemon_->data() / "captures";
  // The first capture makes the store's folder, private to the owner.
  EXPECT_EQ(stdfs::status(folder).permissions() & stdfs::perms::all, stdfs::perms::owner_all);
  // The picture is read from disk rather than from the reply, which carries just its description;
  // `bytes` has to be the size of this file.
  std::string stored = slurp(folder / (id + ".png"));
  EXPECT_EQ(stored.size(), meta.at("bytes").to_number<std::size_t>());
  // The primary monitor sits at the root's origin, so its picture is the root's rectangle 0,0 with
  // a size of 960x1080.
  EXPECT_EQ(decoded(stored, "png"), desktop_->root_pixels(0, 0, 960, 1080));
  EXPECT_TRUE(stdfs::exists(folder / (id + ".json")));

  // The array form, a JPEG at half size with a note; a long note is cut.
  Shot a = post(R"([null, null, 0.5, "jpg", "desk"])");
  ASSERT_EQ(a.status, 200) << a.body;
  json::object am = json::parse(a.body).as_object();
  EXPECT_EQ(am.at("mime").as_string(), "image/jpeg");
  EXPECT_EQ(am.at("width").to_number<int>(), 480);
  EXPECT_EQ(am.at("note").as_string(), "desk");
  // A note of 600 characters is stored as its first 500 with "..." after them, 503 in total. It is
  // shortened, not refused. The small scale keeps the picture itself cheap.
  Shot n = post(R"({"note":")" + std::string(600, 'n') + R"(","scale":0.1})");
  ASSERT_EQ(n.status, 200) << n.body;
  EXPECT_EQ(json::parse(n.body).at("note").as_string(), std::string(500, 'n') + "...");

  struct Case {
    std::string body;
    bool typed;
    int status;
    std::string prefix;
  };
  // The first row breaks two rules at once and has to be refused for naming both display and
  // window, so that check comes before the one on the scale. Just the start of each message is
  // compared, because the parser's own words follow "invalid JSON body: ".
  for (const auto& c : std::vector<Case>{
           {R"({"display":1,"window":2,"scale":5})", true, 400, "bad_request: pass either display or window, not both"},
           {R"({"scale":5})", true, 400, "bad_request: scale must be between 0.1 and 1.0"},
           {R"({"format":"gif"})", true, 400, "bad_request: format must be jpeg or png (got gif)"},
           {"{}", false, 400, "bad_request: invalid JSON body: "},
           {R"({"window":4242})", true, 404, "not_found: no window with id 4242 (see GET /v1/windows)"},
       }) {
    Shot r = post(c.body, c.typed);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_TRUE(error_of(r).starts_with(c.prefix)) << c.body << " " << r.body;
  }
}

}  // namespace

namespace {

// Builds the line that the test window reports for a pointer event: fmt("press 1 ", 371, 294)
// gives "press 1 371 294". The prefix has to bring its own trailing space.
std::string fmt(const std::string& prefix, int x, int y) { return prefix + std::to_string(x) + " " + std::to_string(y); }

// A daemon that drives the real helper on its own desktop, with control
// allowed by its owner's policy (polkit's check faked as confirmed).
class ComputerUseTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new Desktop();
    home_ = new j8::fs::test::TempDir();
    j8::e2e::write_script(home_->path() / "bin", "pkcheck", "exit 0\n");
    port_ = j8::e2e::free_port();
    daemon_ = new j8::e2e::Daemon(home_->path(), std::to_string(port_));
    // Kept in a static member because j8() hands the same variables to the command-line program as
    // the daemon gets.
    env_ = {{"DISPLAY", desktop_->display()},
            {"PATH", (home_->path() / "bin").string() + ":/usr/bin:/bin"},
            {"J8_COMPUTER_USE_BIN", helper_program()},
            {"J8_LOG", "debug"}};
    daemon_->env = env_;
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper installed")) << daemon_->log();
    // This has to follow the daemon's start, since j8() talks to the running daemon. The input
    // tests of this suite depend on control being allowed.
    auto set = j8({"policy", "set", "control", "allow"});
    ASSERT_TRUE(set.status.success()) << set.out << set.err;
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete home_;
    delete desktop_;
  }
  // Runs the command-line program against this suite's daemon and returns its output and status.
  // It starts from a copy of env_ and adds the config folder, port and runtime folder of the
  // daemon under test, so that the program does not turn to some other daemon on the machine.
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
  // Asks the X server through xdotool, independently of the daemon. "x:321 y:234" becomes {321,
  // 234}. EXPECT is used because gtest's ASSERT macros cannot stand in a function that returns a
  // value; on output without a match, std::stoi throws on the empty group.
  static std::pair<int, int> pointer() {
    std::string at = desktop_->must({"xdotool", "getmouselocation"});
    std::smatch m;
    EXPECT_TRUE(std::regex_search(at, m, std::regex(R"(x:(-?\d+) y:(-?\d+))"))) << at;
    return {std::stoi(m[1]), std::stoi(m[2])};
  }
  // The client area's top left corner on the screen.
  static std::pair<int, int> client_origin() {
    // Asked afresh instead of worked out from where the window was placed, because the window
    // manager's frame shifts the client area.
    std::string info = desktop_->must({"xwininfo", "-id", std::to_string(desktop_->window_id())});
    std::smatch ax, ay;
    EXPECT_TRUE(std::regex_search(info, ax, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")));
    EXPECT_TRUE(std::regex_search(info, ay, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")));
    return {std::stoi(ax[1]), std::stoi(ay[1])};
  }

  static Desktop* desktop_;
  static j8::fs::test::TempDir* home_;
  static std::uint16_t port_;
  static j8::e2e::Daemon* daemon_;
  // An empty optional stands for a variable to be removed rather than set, as ScreenWithoutDisplay
  // does with DISPLAY.
  static std::map<std::string, std::optional<std::string>> env_;
};
Desktop* ComputerUseTest::desktop_ = nullptr;
j8::fs::test::TempDir* ComputerUseTest::home_ = nullptr;
std::uint16_t ComputerUseTest::port_ = 0;
j8::e2e::Daemon* ComputerUseTest::daemon_ = nullptr;
std::map<std::string, std::optional<std::string>> ComputerUseTest::env_;

TEST_F(ComputerUseTest, InfoNamesTheHelper) {
  json::value info = json::parse(fetch(port_, "/v1/info").body);
  // Comparing the serialised text fixes the order of the members and rules out extra ones. The
  // colour is the default one, so a test that changes it has to set it back.
  EXPECT_EQ(json::serialize(info.at("computer_use")),
            R"({"available":true,"permission":"n/a","screen_recording":"n/a","agent_cursor":true,"cursor_color":"#FF6A00"})");
  const auto& caps = info.at("capabilities").as_array();
  EXPECT_NE(std::find(caps.begin(), caps.end(), json::value("input")), caps.end());
}

TEST_F(ComputerUseTest, PointerAndButtonsReachTheDesktop) {
  Shot m = input(R"({"action":"move","x":321,"y":234})");
  ASSERT_EQ(m.status, 200) << m.body;
  EXPECT_EQ(json::parse(m.body).at("ok"), json::value(true));
  // The answer alone proves little; the pointer's position is read back from the X server to show
  // that the move took place.
  EXPECT_EQ(pointer(), std::make_pair(321, 234));

  auto [cx, cy] = client_origin();
  const std::string win = std::to_string(desktop_->window_id());
  // Drop what the move and earlier tests have caused, so that the events read below belong to the
  // clicks.
  desktop_->drain_events();
  // A click in window coordinates is sent relative to the window and lands
  // at the screen point given.
  Shot c = input(R"({"action":"click","window":)" + win + R"(,"x":)" + std::to_string(cx + 50) + R"(,"y":)" +
                 std::to_string(cy + 60) + "}");
  ASSERT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(desktop_->next_event("press"), fmt("press 1 ", cx + 50, cy + 60));
  EXPECT_EQ(desktop_->next_event("release"), fmt("release 1 ", cx + 50, cy + 60));
  Shot r = input(R"({"action":"right_click","x":)" + std::to_string(cx + 10) + R"(,"y":)" + std::to_string(cy + 10) + "}");
  ASSERT_EQ(r.status, 200) << r.body;
  // The release of button 3 is left unread. The checks below rely on next_event() passing over
  // events of other kinds for good: otherwise that release would turn up where the drag's release
  // is expected.
  EXPECT_EQ(desktop_->next_event("press"), fmt("press 3 ", cx + 10, cy + 10));
  Shot d = input(R"({"action":"double_click","x":)" + std::to_string(cx + 20) + R"(,"y":)" + std::to_string(cy + 20) + "}");
  ASSERT_EQ(d.status, 200) << d.body;
  // A double click has to arrive as two separate presses at the same point; reading "press" twice
  // steps over the release between them.
  EXPECT_EQ(desktop_->next_event("press"), fmt("press 1 ", cx + 20, cy + 20));
  EXPECT_EQ(desktop_->next_event("press"), fmt("press 1 ", cx + 20, cy + 20));
  // A drag presses at its start and lets go at its end.
  Shot g = input(R"({"action":"drag","x":)" + std::to_string(cx + 30) + R"(,"y":)" + std::to_string(cy + 30) +
                 R"(,"to_x":)" + std::to_string(cx + 130) + R"(,"to_y":)" + std::to_string(cy + 90) + "}");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(desktop_->next_event("press"), fmt("press 1 ", cx + 30, cy + 30));
  // The release at the far corner, and not at the start, shows that the pointer moved while the
  // button was down.
  EXPECT_EQ(desktop_->next_event("release"), fmt("release 1 ", cx + 130, cy + 90));
  EXPECT_EQ(pointer(), std::make_pair(cx + 130, cy + 90));
  // Scrolling up 120 is three wheel clicks up (button 4).
  Shot s = input(R"({"action":"scroll","window":)" + win + R"(,"dy":-120})");
  ASSERT_EQ(s.status, 200) << s.body;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(desktop_->next_event("press").starts_with("press 4 ")) << i;
  EXPECT_EQ(json::parse(s.body).at("path"), json::value("xtest"));
}

TEST_F(ComputerUseTest, KeysReachTheFocusedWindow) {
  auto [cx, cy] = client_origin();
  // A click into the client area comes first, as a user would choose the window; the explicit
  // focus below then removes any doubt about where the keys go.
  ASSERT_EQ(input(R"({"action":"click","x":)" + std::to_string(cx + 5) + R"(,"y":)" + std::to_string(cy + 5) + "}").status, 200);
  // Keystrokes go to the focused window: make sure it is ours.
  desktop_->must({"xdotool", "windowfocus", "--sync", std::to_string(desktop_->window_id())});
  desktop_->drain_events();
  // Typing "aB" gives three key presses, a, shift and b, which are read in that order below.
  Shot t = input(R"({"action":"type","text":"aB"})");
  ASSERT_EQ(t.status, 200) << t.body;
  std::string a = desktop_->next_event("key");
  ASSERT_FALSE(a.empty());
  // "key <code> <state>": the B is typed with shift held (state bit 1).
  std::string shift = desktop_->next_event("key");
  std::string b = desktop_->next_event("key");
  // The state is the last field, so everything after the last space is taken. Masking with 1
  // ignores other modifiers: a state of 17, shift with Num Lock, still passes. If no key came, the
  // string is empty and std::stoi throws, which also fails the test.
  EXPECT_EQ(std::stoi(b.substr(b.rfind(' ') + 1)) & 1, 1) << a << " | " << shift << " | " << b;
  // A chord: the a comes with control held (state bit 4).
  Shot k = input(R"({"action":"key","keys":["ctrl","a"]})");
  ASSERT_EQ(k.status, 200) << k.body;
  // As with shift, control's own press comes first and does not show the bit; the a after it does.
  std::string ctrl = desktop_->next_event("key");
  std::string ca = desktop_->next_event("key");
  EXPECT_EQ(std::stoi(ca.substr(ca.rfind(' ') + 1)) & 4, 4) << ctrl << " | " << ca;
  EXPECT_EQ(input(R"({"action":"key","keys":["Return"]})").status, 200);
  EXPECT_FALSE(desktop_->next_event("key").empty());
}

TEST_F(ComputerUseTest, RefusalsSendNothing) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  const std::string win = std::to_string(desktop_->window_id());
  // The refusals of background input differ in just the name of the action, so the cases below
  // pass that in.
  auto background = [](const std::string& what) {
    return "unsupported: background delivery is not possible for this action on this target (refused: on this X "
           "desktop " + what + " reaches a window only through the real pointer and keyboard); nothing was sent.";
  };
  // Empty the event queue before the refused requests, so that an event found afterwards must have
  // been caused by one of them.
  desktop_->drain_events();
  // The error column is compared as a prefix. Requests that break a rule get 400, an unknown
  // window 404, and background input that cannot be delivered 501. A double click is reported as
  // "a click", while a chord is told apart from a single key. The case with `element` relies on no
  // element snapshot having been taken from this daemon beforehand.
  for (const auto& c : std::vector<Case>{
           {R"({"x":10})", 400, "bad_request: invalid JSON body: "},
           {R"({"action":"click","x":10})", 400, "bad_request: x and y go together"},
           {R"({"action":"move","x":100000.5,"y":1})", 400, "bad_request: x must be a finite number within ±100000"},
           {R"({"action":"scroll","dy":0})", 400, "bad_request: scroll needs a non-zero `dx` or `dy`"},
           {R"({"action":"type","text":""})", 400, "bad_request: type needs `text` of 1 to 10000 characters"},
           {R"({"action":"key","keys":["a","b","c","d","e","f","g"]})", 400, "bad_request: key needs `keys`"},
           {R"({"action":"move","x":1,"y":1,"agent":"aaaaaaaaaaaaaaaaaaaaaaaaa"})", 400,
            "bad_request: agent must be 1 to 24 characters"},
           {R"({"action":"click","x":1,"y":1,"background":true})", 501,
            "unsupported: background delivery needs a target window"},
           {R"({"action":"click","element":3})", 400, "bad_request: no element snapshot yet"},
           {R"({"action":"click","x":1,"y":1,"window":4242})", 404,
            "not_found: no window with id 4242 (see GET /v1/windows)"},
           // Input reaches a window only through the real pointer and
           // keyboard here: background input is refused, never delivered
           // through them.
           {R"({"action":"click","x":1200,"y":300,"background":true,"window":)" + win + "}", 501,
            background("a click")},
           {R"({"action":"double_click","x":1200,"y":300,"background":true,"window":)" + win + "}", 501,
            background("a click")},
           {R"({"action":"scroll","dy":120,"background":true,"window":)" + win + "}", 501, background("a scroll")},
           {R"({"action":"drag","x":1200,"y":300,"to_x":1250,"to_y":320,"background":true,"window":)" + win + "}",
            501, background("a drag")},
           {R"({"action":"type","text":"a","background":true,"window":)" + win + "}", 501, background("typing")},
           {R"({"action":"key","keys":["a"],"background":true,"window":)" + win + "}", 501, background("a key")},
           {R"({"action":"key","keys":["ctrl","a"],"background":true,"window":)" + win + "}", 501,
            background("a key chord")},
       }) {
    // Reading the pointer around each request ties an unwanted movement to the request that caused
    // it.
    auto before = pointer();
    Shot r = input(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    EXPECT_TRUE(error_of(r).starts_with(c.error)) << c.body << " " << r.body;
    EXPECT_EQ(pointer(), before) << c.body;
  }
  // An empty string means that no such event came within the second given.
  EXPECT_EQ(desktop_->next_event("key", 1s), "");
  EXPECT_EQ(desktop_->next_event("press", 1s), "");
  // The same parameter given twice is refused while the query is read, so it does not matter that
  // neither id was taken from a real window.
  Shot bad = fetch(port_, "/v1/ax?window=7&window=8");
  EXPECT_EQ(bad.status, 400) << bad.body;
  EXPECT_TRUE(error_of(bad).starts_with("bad_request: invalid query string: ")) << bad.body;
}

// The helper gets the allow-listed part of the daemon's environment and its
// own six variables; a new cursor colour starts a new helper with it.
TEST_F(ComputerUseTest, HelperEnvironmentAndColour) {
  // Returns the environment that the running helper was started with. It finds the daemon's child
  // by its command line and reads its entry in /proc.
  auto helper_env = []() -> std::map<std::string, std::string> {
    // A helper that was just replaced was sent SIGKILL, but on a busy
    // machine it may not have run yet to die: wait until one is left.
    std::string pid;
    for (int i = 0; i < 100; ++i) {
      // -P limits the search to the daemon's own children, and -f matches the full command line,
      // so helpers of daemons from other tests are not picked up.
      auto pids = j8::e2e::run({"pgrep", "-P", std::to_string(daemon_->pid()), "-f", helper_program() + " mcp"});
      EXPECT_TRUE(pids.status.success());
      pid = pids.out.substr(0, pids.out.find('\n'));
      // True when the first newline ends the output, which means one pid is left: "123\n" gives 4
      // >= 4 and stops, "123\n456\n" gives 4 >= 8 and waits again. After 100 tries, about five
      // seconds, the first pid is used as it is.
      if (pids.out.find('\n') + 1 >= pids.out.size()) break;
      std::this_thread::sleep_for(50ms);
    }
    std::string raw = slurp("/proc/" + pid + "/environ");
    std::map<std::string, std::string> env;
    // The entries are separated by NUL bytes. A last entry without one gives npos, for which
    // substr() takes the rest and the loop then ends.
    for (std::size_t at = 0; at < raw.size();) {
      std::size_t end = raw.find('\0', at);
      std::string kv = raw.substr(at, end - at);
      // Split at the first "=", so that a value may contain the sign itself: "A=b=c" becomes "A"
      // with the value "b=c".
      env[kv.substr(0, kv.find('='))] = kv.substr(kv.find('=') + 1);
      at = end == std::string::npos ? raw.size() : end + 1;
    }
    return env;
  };
  // The helper is started by an action, not along with the daemon, so one harmless move makes sure
  // there is a process to inspect.
  ASSERT_EQ(input(R"({"action":"move","x":9,"y":9})").status, 200);
  auto env = helper_env();
  const std::set<std::string> allowed = {"DISPLAY", "XAUTHORITY", "HOME", "LANG", "XDG_RUNTIME_DIR",
                                         "DBUS_SESSION_BUS_ADDRESS", "DO_NOT_TRACK", "CUA_TELEMETRY",
                                         "CUA_TELEMETRY_ENABLED", "CUA_DRIVER_RS_UPDATE_CHECK", "CUA_HOME",
                                         "J8_CURSOR_COLOR"};
  // The check runs in one direction: no name outside the list may appear, but a listed one may be
  // absent when the daemon did not have it either. The daemon itself was given PATH and J8_LOG, so
  // a leak of those would show.
  for (const auto& kv : env) EXPECT_TRUE(allowed.contains(kv.first)) << kv.first;  // no PATH, no J8_LOG, ...
  EXPECT_EQ(env["DO_NOT_TRACK"], "1");
  EXPECT_EQ(env["CUA_TELEMETRY"], "0");
  EXPECT_EQ(env["CUA_TELEMETRY_ENABLED"], "0");
  EXPECT_EQ(env["CUA_DRIVER_RS_UPDATE_CHECK"], "false");
  EXPECT_EQ(env["J8_CURSOR_COLOR"], "FF6A00");
  EXPECT_EQ(env["CUA_HOME"], (daemon_->data() / "computer-use").string());
  EXPECT_EQ(env["DISPLAY"], desktop_->display());
  // The colour is given in lower case with "#". The helper has to get it in capitals without the
  // sign, and the info answer shows it in capitals with it.
  auto set = j8({"cursor-color", "#3b82f6"});
  ASSERT_TRUE(set.status.success()) << set.out << set.err;
  // A running process keeps the environment it was started with, so the new colour takes effect
  // through a new helper; this action brings one up.
  ASSERT_EQ(input(R"({"action":"move","x":10,"y":10})").status, 200);
  EXPECT_EQ(helper_env()["J8_CURSOR_COLOR"], "3B82F6");
  std::this_thread::sleep_for(1100ms);  // the info answer's probe is a second old at most
  EXPECT_EQ(json::parse(fetch(port_, "/v1/info").body).at("computer_use").at("cursor_color"), json::value("#3B82F6"));
  // The suite shares the daemon, and InfoNamesTheHelper expects the default colour whichever test
  // runs first.
  ASSERT_TRUE(j8({"cursor-color", "default"}).status.success());
}

// Engaging the kill switch ends the sessions the daemon used and the helper
// with them; input is refused until it is released.
TEST_F(ComputerUseTest, KillSwitchEndsTheSessions) {
  // The move names an agent, so that there is a session in use for the kill switch to end.
  ASSERT_EQ(input(R"({"action":"move","x":5,"y":5,"agent":"ender"})").status, 200);
  // pgrep exits with 0 when at least one process matches and with 1 when none does, so the status
  // code is the answer.
  auto helper_running = [] {
    return j8::e2e::run({"pgrep", "-P", std::to_string(daemon_->pid()), "-f", helper_program() + " mcp"}).status.code ==
           0;
  };
  EXPECT_TRUE(helper_running());
  // Earlier tests share this log. Clearing it before the switch is engaged makes the waits below
  // match lines that the switch caused.
  daemon_->clear_log();
  auto on = j8({"kill", "on"});
  ASSERT_TRUE(on.status.success()) << on.out << on.err;
  EXPECT_TRUE(daemon_->wait_for("kill switch engaged: ending all computer-use sessions", 20s)) << daemon_->log();
  EXPECT_TRUE(daemon_->wait_for("call end_session", 20s)) << daemon_->log();
  bool gone = false;
  // The condition assigns `gone` as it tests it, so the loop ends as soon as no helper is left, or
  // after 50 tries of 100 ms with `gone` still false.
  for (int i = 0; i < 50 && !(gone = !helper_running()); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(gone);
  // 423 is HTTP's "Locked"; it sets the kill switch apart from a refusal by policy or a missing
  // helper.
  EXPECT_EQ(input(R"({"action":"move","x":6,"y":6})").status, 423);
  // Besides being checked, the release is needed by the other tests, whose input would be refused
  // by the shared daemon for as long as the switch is engaged.
  auto off = j8({"kill", "--off"});
  ASSERT_TRUE(off.status.success()) << off.out << off.err;
  // The next action starts a new helper.
  EXPECT_EQ(input(R"({"action":"move","x":7,"y":7})").status, 200);
  // The pointer is read back because a status of 200 alone would not show that the new helper
  // reached the desktop.
  EXPECT_EQ(pointer(), std::make_pair(7, 7));
}

// Only J8_COMPUTER_USE_BIN (absolute) or the daemon's own folder are looked
// at, and only a program nobody else can replace.
TEST(ComputerUseHelperSearch, UnsafePlacesAreNotUsed) {
  // A display, without which computer use is never available.
  std::string display;
  // start_xvfb() fills in `display`, which the daemons of the cases below are given. No window
  // manager is needed here, as no window is looked at.
  j8::process::Child xvfb = start_xvfb(display);
  j8::fs::test::TempDir dir;
  auto shared = dir.path() / "shared";
  stdfs::create_directories(shared);
  // The refused places hold copies of the real helper, so what differs from the accepted case is
  // the permissions and not the program.
  stdfs::copy_file(helper_program(), shared / "j8-computer-use");
  stdfs::permissions(shared, stdfs::perms::owner_all | stdfs::perms::group_all);  // group may write the folder
  auto writable = dir.path() / "writable";
  stdfs::create_directories(writable);
  stdfs::copy_file(helper_program(), writable / "j8-computer-use");
  // The mirror image of the folder above: here it is the file that the group may write to. The
  // owner can still run it, so it is not refused for being impossible to execute.
  stdfs::permissions(writable / "j8-computer-use", stdfs::perms::owner_all | stdfs::perms::group_write);
  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    bool available;
  };
  // The last row is the control: the same program is accepted when named by its absolute path, so
  // the refusals above it come from the place and not from the helper. The first row shows that
  // PATH is not searched.
  for (const auto& c : std::vector<Case>{
           {"on PATH only", {{"PATH", stdfs::path(helper_program()).parent_path().string() + ":/usr/bin:/bin"}}, false},
           {"relative", {{"J8_COMPUTER_USE_BIN", "computer_use/j8-computer-use"}}, false},
           {"group-writable folder", {{"J8_COMPUTER_USE_BIN", (shared / "j8-computer-use").string()}}, false},
           {"group-writable file", {{"J8_COMPUTER_USE_BIN", (writable / "j8-computer-use").string()}}, false},
           {"a folder", {{"J8_COMPUTER_USE_BIN", dir.path().string()}}, false},
           {"absolute and private", {{"J8_COMPUTER_USE_BIN", helper_program()}}, true},
       }) {
    // A fresh home, port and daemon for each case keep one result from carrying over to the next.
    // The home is declared before the daemon and is therefore destroyed after it.
    j8::fs::test::TempDir home;
    auto port = j8::e2e::free_port();
    j8::e2e::Daemon d(home.path(), std::to_string(port));
    d.env = c.env;
    d.env["DISPLAY"] = display;
    d.start();
    // Both outcomes occur in this loop, so the wait stops at the part of the message that is
    // logged either way.
    ASSERT_TRUE(d.wait_for("computer use: helper")) << d.log();
    json::value info = json::parse(fetch(port, "/v1/info").body);
    EXPECT_EQ(info.at("computer_use").at("available"), json::value(c.available)) << c.name;
    // The colour is null exactly when there is no helper to show a cursor, which ties the two
    // members together.
    EXPECT_EQ(info.at("computer_use").at("cursor_color").is_null(), !c.available) << c.name;
    Shot ax = fetch(port, "/v1/ax");
    // Both sides are booleans: the 501 with this message has to appear for the refused places and
    // must not appear for the accepted one. What the accepted helper answers instead is left open.
    EXPECT_EQ(ax.status == 501 && error_of(ax).find("is not installed next to j8") != std::string::npos,
              !c.available) << c.name << " " << ax.body;
  }
  xvfb.kill_group(SIGKILL);
  xvfb.wait();
}

}  // namespace

namespace {

// Without a display the answers say why, computer use is not offered, and
// a recording does not go looking for another display.
TEST(ScreenWithoutDisplay, TheAnswersSayWhy) {
  // An empty `display` removes the variable, which is a different case from a display name where
  // no server answers. `why` is the reason that the answers below repeat, each after its own
  // prefix.
  struct Case {
    std::optional<std::string> display;
    std::string why;
  };
  for (const auto& c : std::vector<Case>{
           {std::nullopt, "no X display: DISPLAY is not set"},
           {":4242", "cannot connect to the X display :4242: no X server answered there, or it refused the connection"},
       }) {
    const std::string name = c.display.value_or("unset");
    j8::fs::test::TempDir home;
    j8::e2e::write_script(home.path() / "bin", "pkcheck", "exit 0\n");
    auto port = j8::e2e::free_port();
    j8::e2e::Daemon d(home.path(), std::to_string(port));
    d.env = {{"DISPLAY", c.display},
             {"J8_COMPUTER_USE_BIN", helper_program()},
             {"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"}};
    d.start();
    // The helper is there and found, so the refusals below are due to the missing display alone.
    ASSERT_TRUE(d.wait_for("computer use: helper installed")) << name << d.log();
    // Observing and controlling are both allowed first; otherwise a refusal by policy could come
    // before the message about the display.
    Shot policy = fetch(port, "/v1/policy", {"-X", "PUT", "-H", "content-type: application/json", "--data-binary",
                                             R"({"default":{"observe":"allow","control":"allow"}})"});
    ASSERT_EQ(policy.status, 200) << policy.body;
    json::value info = json::parse(fetch(port, "/v1/info").body);
    // The colour is given although computer use is unavailable, because the helper is installed.
    // Without an installed helper it is null, as UnsafePlacesAreNotUsed checks.
    EXPECT_EQ(json::serialize(info.at("computer_use")),
              R"({"available":false,"permission":"n/a","screen_recording":"n/a","agent_cursor":false,"cursor_color":"#FF6A00"})")
        << name;
    Shot s = fetch(port, "/v1/screenshot");
    EXPECT_EQ(s.status, 501) << name << " " << s.body;
    EXPECT_EQ(error_of(s), "unsupported: capturing display: " + c.why) << name;
    // With no display to look on, window 7 must not be reported as not found; the reason given is
    // the display.
    Shot w = fetch(port, "/v1/screenshot?window=7");
    EXPECT_EQ(error_of(w), "unsupported: capturing window: " + c.why) << name;
    Shot m = fetch(port, "/v1/input", {"-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                       R"({"action":"move","x":1,"y":1})"});
    EXPECT_EQ(error_of(m), "conflict: the target did not accept the action: " + c.why) << name;
    // Recording is tried just for the unset variable, the case in which it could be tempted to
    // pick a display by itself.
    if (!c.display) {
      Shot r = fetch(port, "/v1/record", {"-X", "POST", "-H", "content-type: application/json", "--data-binary",
                                          R"({"seconds":1})"});
      EXPECT_EQ(r.status, 501) << r.body;
      EXPECT_EQ(error_of(r), "unsupported: screen recording: " + c.why);
    }
  }
}

// Helpers that misbehave, as shell scripts speaking canned MCP lines.
TEST(ComputerUseFakeHelper, BrokenHelpersAreReportedAndReplaced) {
  j8::fs::test::TempDir dir;
  struct Case {
    std::string name;
    std::string script;
    int status;
    std::string error;
    // The daemon's wait for the helper's first answer, when shortened.
    std::string handshake_s = {};
  };
  // The part of the conversation that a working helper gets through: it reads the request with id
  // 0, answers it, then reads one more line that needs no answer. The next line it reads is the
  // call itself, with id 1.
  const std::string init =
      R"(read l; echo '{"jsonrpc":"2.0","id":0,"result":{}}'; read l;)";
  // In the second case the noise and the reply with id 9 have to be passed over until the one with
  // id 1 comes, whose error has no message and so reads "unknown error". The sleeps keep the
  // script alive, so that the reply is judged and not an exit. Byte \303 opens a two-byte UTF-8
  // character, but a quote follows it. An error with a null id counts as the answer to the pending
  // call.
  for (const auto& c : std::vector<Case>{
           {"hangs up at the handshake", "read l; exit 0\n", 503,
            "unavailable: the computer-use helper exited unexpectedly"},
           {"answers with an error", init + R"( read l; echo 'noise'; echo '{"jsonrpc":"2.0","id":9,"result":{}}';)"
                                              R"( echo '{"jsonrpc":"2.0","id":1,"error":{"code":1}}'; sleep 5)" "\n",
            500, "internal: computer-use helper error: unknown error"},
           {"answers without a result", init + R"( read l; echo '{"jsonrpc":"2.0","id":1}'; sleep 5)" "\n", 500,
            "internal: computer-use helper reply has no result"},
           {"says nothing at the handshake", "sleep 60\n", 503,
            "unavailable: the computer-use helper did not start in time", "3"},
           // Each of these fails the call at once, not after the call's 45 s.
           {"answers in bytes that are not UTF-8",
            init + R"( read l; printf '{"jsonrpc":"2.0","id":1,"result":{"content":[{"type":"text","text":"W\303"}]}}\n'; sleep 60)" "\n",
            503, "unavailable: reading from the computer-use helper: stream did not contain valid UTF-8"},
           {"could not read the request",
            init + R"( read l; echo '{"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: syntax error"}}'; sleep 60)" "\n",
            500, "internal: computer-use helper error: parse error: syntax error"},
       }) {
    // The case names contain spaces, so a hash of the name makes the file name and gives each
    // script a file of its own.
    stdfs::path program = dir.path() / ("fake-" + std::to_string(std::hash<std::string>()(c.name)));
    j8::e2e::write_script(dir.path(), program.filename().string(), c.script);
    j8::fs::test::TempDir home;
    auto port = j8::e2e::free_port();
    j8::e2e::Daemon d(home.path(), std::to_string(port));
    j8::e2e::write_script(home.path() / "bin", "pkcheck", "exit 0\n");
    d.env = {{"J8_COMPUTER_USE_BIN", program.string()},
             {"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"}};
    // Cases that do not set a limit run with the daemon's normal wait; the silent helper is given
    // 3 seconds, so the test need not sit through the full one.
    if (!c.handshake_s.empty()) d.env["J8_TEST_HELPER_HANDSHAKE_S"] = c.handshake_s;
    d.start();
    ASSERT_TRUE(d.wait_for("computer use: helper installed")) << c.name << d.log();
    // The same set of variables as ComputerUseTest::j8(), built by hand because this test has no
    // fixture and a new daemon for each case.
    j8::process::CaptureOptions o;
    o.env_changes = d.env;
    o.env_changes["XDG_CONFIG_HOME"] = home.path().string();
    o.env_changes["J8_DAEMON_PORT"] = std::to_string(port);
    o.env_changes["XDG_RUNTIME_DIR"] = d.runtime_dir().string();
    o.timeout = 60s;
    ASSERT_TRUE(j8::process::run_capture({J8_PROGRAM, "policy", "set", "control", "allow"}, o).status.success());
    // "-m 100" lets the client wait up to 100 seconds, longer than the 45 seconds the daemon
    // allows a call, so that the daemon's own error arrives and not a timeout of the client.
    Shot r = fetch(port, "/v1/input", {"-m", "100", "-X", "POST", "-H", "content-type: application/json",
                                       "--data-binary", R"({"action":"move","x":1,"y":1})"});
    EXPECT_EQ(r.status, c.status) << c.name << " " << r.body;
    EXPECT_EQ(error_of(r), c.error) << c.name;
  }
}

// A helper that has closed its input but cannot be reaped yet (a killed
// process on a busy machine is in this state for a while) is gone: the
// call that meets the broken pipe starts a new helper and is answered.
TEST(ComputerUseFakeHelper, AHelperWhoseInputClosedIsReplaced) {
  j8::fs::test::TempDir dir;
  const std::string d = dir.path().string();
  // Answers each call by its id; the first run, once it has answered a
  // pointer move, closes its input and lingers with its output still open.
  const std::string script = "ran=" + d + "/ran; closed=" + d + R"(/closed
first=1; [ -e "$ran" ] && first=0; touch "$ran"
while read l; do
  id=$(printf '%s' "$l" | sed -n 's/^{"jsonrpc":"2.0","id":\([0-9]*\).*/\1/p')
  [ -n "$id" ] || continue
  echo '{"jsonrpc":"2.0","id":'$id',"result":{"content":[{"type":"text","text":"done"}],"isError":false,"structuredContent":{"effect":"delivered","path":"xtest"}}}'
  case "$l" in *move_cursor*) if [ $first = 1 ]; then exec 0<&-; touch "$closed"; sleep 60; fi;; esac
done
)";
  // The file "ran" tells the runs apart: the first finds it missing and will close its input, a
  // later one finds it and keeps serving. sed takes the id from the start of each line, and a line
  // without one is skipped unanswered. The file "closed" is made after the input is shut, which is
  // the moment the test waits for.
  j8::e2e::write_script(dir.path(), "fake-helper", script);
  j8::fs::test::TempDir home;
  auto port = j8::e2e::free_port();
  j8::e2e::Daemon daemon(home.path(), std::to_string(port));
  j8::e2e::write_script(home.path() / "bin", "pkcheck", "exit 0\n");
  daemon.env = {{"J8_COMPUTER_USE_BIN", (dir.path() / "fake-helper").string()},
                {"PATH", (home.path() / "bin").string() + ":/usr/bin:/bin"}};
  daemon.start();
  ASSERT_TRUE(daemon.wait_for("computer use: helper installed")) << daemon.log();
  j8::process::CaptureOptions o;
  o.env_changes = daemon.env;
  o.env_changes["XDG_CONFIG_HOME"] = home.path().string();
  o.env_changes["J8_DAEMON_PORT"] = std::to_string(port);
  o.env_changes["XDG_RUNTIME_DIR"] = daemon.runtime_dir().string();
  o.timeout = 60s;
  ASSERT_TRUE(j8::process::run_capture({J8_PROGRAM, "policy", "set", "control", "allow"}, o).status.success());
  // Both calls send the same request, so the state of the helper is what differs between them.
  auto move = [&] {
    return fetch(port, "/v1/input", {"-m", "100", "-X", "POST", "-H", "content-type: application/json",
                                     "--data-binary", R"({"action":"move","x":1,"y":1})"});
  };
  Shot first = move();
  ASSERT_EQ(first.status, 200) << first.body;
  // The script answers first and closes its input afterwards, so a second call sent at once could
  // still find the pipe open. The wait lasts up to 200 times 50 ms, ten seconds.
  for (int i = 0; i < 200 && !stdfs::exists(dir.path() / "closed"); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(stdfs::exists(dir.path() / "closed"));
  Shot second = move();
  // The caller must not notice the replacement: this same call has to succeed, without an error
  // that asks for another try.
  EXPECT_EQ(second.status, 200) << second.body;
  // The log line shows that a new helper was started and that the 200 did not come from the first
  // one.
  EXPECT_TRUE(daemon.wait_for("computer-use helper exited; restarting it", 5s)) << daemon.log();
}

}  // namespace

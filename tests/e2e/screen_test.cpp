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
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"
#include "tests/e2e/support/daemon.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// The window's place and size as asked; openbox keeps the position given.
constexpr int kWinX = 1100, kWinY = 200, kWinW = 400, kWinH = 300;
constexpr const char* kTitle = "j8 screen test window";

std::string window_program() {
  return (stdfs::path(std::getenv("J8_BINARY_DIR")) / "tests/e2e/j8_screen_window").string();
}

// Reads one line from fd within the limit; empty when none came.
std::string read_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

class Desktop {
 public:
  Desktop() {
    // -displayfd: the server picks a free display and says which.
    j8::process::SpawnOptions x;
    x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-noreset", "-nolisten", "tcp"};
    x.out = j8::process::Stdio::Pipe;
    x.err = j8::process::Stdio::Null;
    xvfb_ = j8::process::spawn(x);
    std::string n = read_line(xvfb_.stdout_fd(), 20s);
    if (n.empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + n;
    must({"xrandr", "--setmonitor", "left", "960/254x1080/286+0+0", "screen"});
    must({"xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"});
    must({"xrandr", "--output", "screen", "--primary"});
    j8::process::SpawnOptions wm;
    wm.argv = {"openbox"};
    wm.env_changes = {{"DISPLAY", display_}};
    wm.err = j8::process::Stdio::Null;
    wm.out = j8::process::Stdio::Null;
    openbox_ = j8::process::spawn(wm);
    for (int i = 0; i < 100 && run({"wmctrl", "-m"}).status.code != 0; ++i) std::this_thread::sleep_for(100ms);
    j8::process::SpawnOptions w;
    w.argv = {window_program(), kTitle, std::to_string(kWinX), std::to_string(kWinY), std::to_string(kWinW),
              std::to_string(kWinH)};
    w.env_changes = {{"DISPLAY", display_}};
    w.out = j8::process::Stdio::Pipe;
    window_ = j8::process::spawn(w);
    std::string ready = read_line(window_.stdout_fd(), 20s);
    if (!ready.starts_with("ready ")) throw std::runtime_error("the test window did not start");
    window_id_ = static_cast<std::uint32_t>(std::stoul(ready.substr(6)));
    // Managed and painted: listed by the window manager, its colour on screen.
    for (int i = 0; i < 100; ++i) {
      if (run({"wmctrl", "-l"}).out.find(kTitle) != std::string::npos) break;
      std::this_thread::sleep_for(100ms);
    }
    std::this_thread::sleep_for(500ms);
  }
  ~Desktop() {
    for (auto* c : {&window_, &openbox_, &xvfb_}) {
      c->kill_group(SIGKILL);
      c->wait();
    }
  }

  j8::process::CaptureResult run(std::vector<std::string> argv) const {
    j8::process::CaptureOptions o;
    o.env_changes = {{"DISPLAY", display_}};
    o.timeout = 30s;
    return j8::process::run_capture(argv, o);
  }
  std::string must(std::vector<std::string> argv) const {
    auto r = run(argv);
    if (!r.status.success()) throw std::runtime_error(argv[0] + " failed: " + r.err);
    return r.out;
  }
  // The rectangle of the root window as RGBA bytes, read by ImageMagick.
  std::string root_pixels(int x, int y, int w, int h) const {
    return must({"import", "-silent", "-window", "root", "-crop", fmt(w, h, x, y), "+repage", "-depth", "8",
                 "rgba:-"});
  }

  const std::string& display() const { return display_; }
  std::uint32_t window_id() const { return window_id_; }
  pid_t window_pid() const { return window_.pid(); }

 private:
  static std::string fmt(int w, int h, int x, int y) {
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
  }
  j8::process::Child xvfb_, openbox_, window_;
  std::string display_;
  std::uint32_t window_id_ = 0;
};

struct Shot {
  int status = 0;
  std::string headers;
  std::string body;
  std::string header(const std::string& name) const {
    std::regex re("(^|\n)" + name + ": ([^\r\n]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(headers, m, re) ? m[2].str() : "";
  }
};

class ScreenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = new Desktop();
    home_ = new j8::fs::test::TempDir();
    port_ = j8::e2e::free_port();
    daemon_ = new j8::e2e::Daemon(home_->path(), std::to_string(port_));
    daemon_->env["DISPLAY"] = desktop_->display();
    daemon_->start();
    ASSERT_TRUE(daemon_->wait_for("computer use: helper")) << daemon_->log();
  }
  static void TearDownTestSuite() {
    delete daemon_;
    delete home_;
    delete desktop_;
  }

  static Shot get(const std::string& path, std::vector<std::string> extra = {}) {
    j8::fs::test::TempDir tmp;
    auto body = tmp.path() / "body", head = tmp.path() / "head";
    std::vector<std::string> argv{"curl", "-s", "-m", "30", "-o", body.string(), "-D", head.string(),
                                  "-w", "%{http_code}"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back("http://127.0.0.1:" + std::to_string(port_) + path);
    j8::process::CaptureOptions o;
    o.timeout = 40s;
    auto r = j8::process::run_capture(argv, o);
    Shot s;
    s.status = std::atoi(r.out.c_str());
    s.headers = slurp(head);
    s.body = slurp(body);
    return s;
  }
  static std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Our picture decoded by ImageMagick into RGBA bytes.
  static std::string decoded(const std::string& bytes, const std::string& kind) {
    j8::process::CaptureOptions o;
    o.stdin_data = bytes;
    o.timeout = 30s;
    auto r = j8::process::run_capture({"convert", kind + ":-", "-depth", "8", "rgba:-"}, o);
    EXPECT_TRUE(r.status.success()) << r.err;
    return r.out;
  }
  static std::string error_of(const Shot& s) {
    auto v = json::parse(s.body);
    return std::string(v.at("error").as_string()) + ": " + std::string(v.at("message").as_string());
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
  std::regex line(R"(^\s*\d+: \+?(\*?)(\S+) (\d+)/\d+x(\d+)/\d+\+(-?\d+)\+(-?\d+))");
  std::vector<std::smatch> monitors;
  std::istringstream in(listing);
  json::array expected;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    if (!std::regex_search(l, m, line)) continue;
    expected.push_back(json::object{{"name", m[2].str()},
                                    {"x", std::stoi(m[5].str())},
                                    {"y", std::stoi(m[6].str())},
                                    {"w", std::stoi(m[3].str())},
                                    {"h", std::stoi(m[4].str())},
                                    {"primary", m[1].str() == "*"}});
  }
  ASSERT_EQ(expected.size(), 2u) << listing;
  Shot s = get("/v1/displays");
  ASSERT_EQ(s.status, 200) << s.body;
  json::array got = json::parse(s.body).as_array();
  ASSERT_EQ(got.size(), expected.size()) << s.body;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& g = got[i].as_object();
    std::vector<std::string> keys;
    for (const auto& kv : g) keys.emplace_back(kv.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "x", "y", "w", "h", "primary", "scale_factor",
                                              "refresh_hz", "stream_id"}));
    for (const auto& kv : expected[i].as_object()) EXPECT_EQ(g.at(kv.key()), kv.value()) << kv.key() << " " << s.body;
    EXPECT_EQ(g.at("scale_factor"), json::value(1.0));
  }
  // The info answer lists the same displays.
  Shot info = get("/v1/info");
  ASSERT_EQ(info.status, 200);
  EXPECT_EQ(json::parse(info.body).at("displays"), json::value(got));
}

TEST_F(ScreenTest, WindowsAreWmctrlsWithTheirFrames) {
  Shot s = get("/v1/windows");
  ASSERT_EQ(s.status, 200) << s.body;
  json::array got = json::parse(s.body).as_array();
  // "0x00400003  0 1234   1100 200  400 300  host j8 screen test window"
  std::string listing = desktop_->must({"wmctrl", "-lpG"});
  std::regex row(R"(^0x([0-9a-f]+)\s+-?\d+\s+(\d+)\s+-?\d+\s+-?\d+\s+(\d+)\s+(\d+)\s+\S+\s+(.*)$)");
  std::istringstream in(listing);
  std::size_t listed = 0;
  for (std::string l; std::getline(in, l);) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, row)) << l;
    ++listed;
    std::uint32_t id = static_cast<std::uint32_t>(std::stoul(m[1].str(), nullptr, 16));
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
    int left = std::stoi(e[1]), right = std::stoi(e[2]), top = std::stoi(e[3]), bottom = std::stoi(e[4]);
    EXPECT_EQ(w->at("w").to_number<int>(), std::stoi(m[3].str()) + left + right);
    EXPECT_EQ(w->at("h").to_number<int>(), std::stoi(m[4].str()) + top + bottom);
    std::string info = desktop_->must({"xwininfo", "-id", std::to_string(id)});
    std::smatch ax, ay;
    ASSERT_TRUE(std::regex_search(info, ax, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")));
    ASSERT_TRUE(std::regex_search(info, ay, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")));
    EXPECT_EQ(w->at("x").to_number<int>(), std::stoi(ax[1]) - left);
    EXPECT_EQ(w->at("y").to_number<int>(), std::stoi(ay[1]) - top);
  }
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
  EXPECT_EQ(ours->at("focused").as_bool(), std::stoul(active) == desktop_->window_id()) << active;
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
  json::value listed = json::parse(list.body);
  for (const auto& v : listed.as_array()) {
    if (v.at("id").to_number<std::uint32_t>() == desktop_->window_id()) frame = v.as_object();
  }
  const int fx = frame.at("x").to_number<int>(), fy = frame.at("y").to_number<int>();
  const int fw = frame.at("w").to_number<int>(), fh = frame.at("h").to_number<int>();
  EXPECT_EQ(w.header("x-j8-width"), std::to_string(fw));
  EXPECT_EQ(w.header("x-j8-height"), std::to_string(fh));
  std::string ours = decoded(w.body, "png");
  ASSERT_EQ(ours.size(), std::size_t(fw) * fh * 4);
  EXPECT_TRUE(ours == desktop_->root_pixels(fx, fy, fw, fh)) << "window picture differs from import's";
  // The known colours at the quadrants' centres of the client area.
  std::string client = desktop_->must({"xwininfo", "-id", std::to_string(desktop_->window_id())});
  std::smatch ax, ay;
  ASSERT_TRUE(std::regex_search(client, ax, std::regex(R"(Absolute upper-left X:\s+(-?\d+))")));
  ASSERT_TRUE(std::regex_search(client, ay, std::regex(R"(Absolute upper-left Y:\s+(-?\d+))")));
  const int cx = std::stoi(ax[1]) - fx, cy = std::stoi(ay[1]) - fy;
  struct Probe {
    int x, y;
    std::uint8_t r, g, b;
  };
  for (const Probe& p : {Probe{kWinW / 4, kWinH / 4, 255, 0, 0}, Probe{3 * kWinW / 4, kWinH / 4, 0, 255, 0},
                         Probe{kWinW / 4, 3 * kWinH / 4, 0, 0, 255}, Probe{3 * kWinW / 4, 3 * kWinH / 4, 255, 255, 255}}) {
    std::size_t at = (std::size_t(cy + p.y) * fw + (cx + p.x)) * 4;
    EXPECT_EQ(std::uint8_t(ours[at]), p.r) << p.x << "," << p.y;
    EXPECT_EQ(std::uint8_t(ours[at + 1]), p.g);
    EXPECT_EQ(std::uint8_t(ours[at + 2]), p.b);
    EXPECT_EQ(std::uint8_t(ours[at + 3]), 255);
  }
  // The right display by its id, whole.
  json::array displays = json::parse(get("/v1/displays").body).as_array();
  const auto& right = displays.at(1).as_object();
  Shot d = get("/v1/screenshot?display=" + std::to_string(right.at("id").to_number<std::uint32_t>()) +
               "&format=PNG&scale=1");
  ASSERT_EQ(d.status, 200) << d.body;
  EXPECT_EQ(decoded(d.body, "png"), desktop_->root_pixels(960, 0, 960, 1080));
  // The default: the primary display, half size, JPEG.
  Shot j = get("/v1/screenshot");
  ASSERT_EQ(j.status, 200) << j.body;
  EXPECT_EQ(j.header("content-type"), "image/jpeg");
  EXPECT_EQ(j.header("x-j8-width"), "480");
  EXPECT_EQ(j.header("x-j8-height"), "540");
  EXPECT_EQ(j.header("x-j8-scale"), "0.5");
  EXPECT_EQ(decoded(j.body, "jpeg").size(), std::size_t(480) * 540 * 4);
}

TEST_F(ScreenTest, ScreenshotRefusals) {
  struct Case {
    std::string query;
    int status;
    std::string error;
  };
  const std::string win = std::to_string(desktop_->window_id());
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
  for (std::string q : {"labeled=1", "scale=0.5&scale=0.6"}) {
    Shot s = get("/v1/screenshot?" + q);
    EXPECT_EQ(s.status, 400) << q;
    EXPECT_TRUE(error_of(s).starts_with("bad_request: invalid query string: ")) << q << " " << s.body;
  }
  // Ends of the range, and an unknown key, are fine.
  for (std::string q : {"scale=0.1", "scale=1&foo=1"}) EXPECT_EQ(get("/v1/screenshot?" + q).status, 200) << q;
}

TEST_F(ScreenTest, CapturesAreStored) {
  auto post = [](const std::string& body, bool typed = true) {
    std::vector<std::string> extra{"-X", "POST", "--data-binary", body};
    if (typed) extra.insert(extra.end(), {"-H", "content-type: application/json"});
    return get("/v1/captures", extra);
  };
  Shot s = post("{}");
  ASSERT_EQ(s.status, 200) << s.body;
  json::object meta = json::parse(s.body).as_object();
  EXPECT_EQ(meta.at("kind").as_string(), "screenshot");
  EXPECT_EQ(meta.at("mime").as_string(), "image/png");
  EXPECT_EQ(meta.at("width").to_number<int>(), 960);
  EXPECT_EQ(meta.at("height").to_number<int>(), 1080);
  EXPECT_TRUE(meta.at("display").is_null());
  EXPECT_TRUE(meta.at("note").is_null());
  EXPECT_FALSE(meta.contains("file"));
  EXPECT_TRUE(std::regex_match(std::string(meta.at("created_at").as_string()),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)")));
  std::string id(meta.at("id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex(R"(\d{8}T\d{9}-[0-9a-f]{4})"))) << id;
  auto folder = daemon_->data() / "captures";
  std::string stored = slurp(folder / (id + ".png"));
  EXPECT_EQ(stored.size(), meta.at("bytes").to_number<std::size_t>());
  EXPECT_EQ(decoded(stored, "png"), desktop_->root_pixels(0, 0, 960, 1080));
  EXPECT_TRUE(stdfs::exists(folder / (id + ".json")));

  // The array form, a JPEG at half size with a note; a long note is cut.
  Shot a = post(R"([null, null, 0.5, "jpg", "desk"])");
  ASSERT_EQ(a.status, 200) << a.body;
  json::object am = json::parse(a.body).as_object();
  EXPECT_EQ(am.at("mime").as_string(), "image/jpeg");
  EXPECT_EQ(am.at("width").to_number<int>(), 480);
  EXPECT_EQ(am.at("note").as_string(), "desk");
  Shot n = post(R"({"note":")" + std::string(600, 'n') + R"(","scale":0.1})");
  ASSERT_EQ(n.status, 200) << n.body;
  EXPECT_EQ(json::parse(n.body).at("note").as_string(), std::string(500, 'n') + "...");

  struct Case {
    std::string body;
    bool typed;
    int status;
    std::string prefix;
  };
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

// A desktop of the test's own for the screen and computer-use tests: an
// Xvfb with two RandR monitors (left, primary; right), openbox without
// bindings, and the known-colour window that records its input; and curl
// as the client of the daemon's picture routes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/fs/tests/temp_dir.hpp"
#include "base/process/process.hpp"

namespace j8::e2e::desktop {

namespace stdfs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

// Waits until the window manager of `display` manages `window` (it is in the
// stacking list); throws naming `what` when it does not within 20 s.
inline void wait_managed(const std::string& display, std::uint32_t window, const std::string& what) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", window);
  j8::process::CaptureOptions o;
  o.env_changes = {{"DISPLAY", display}};
  o.timeout = 10s;
  for (int i = 0; i < 200; ++i) {
    if (j8::process::run_capture({"xprop", "-root", "_NET_CLIENT_LIST_STACKING"}, o).out.find(hex) !=
        std::string::npos) {
      return;
    }
    std::this_thread::sleep_for(100ms);
  }
  throw std::runtime_error("openbox did not take in " + what);
}

// openbox on `display`, once it manages `window` (in its stacking list),
// its configuration written into `folder`. No mouse or key bindings: the
// window manager takes no click or key meant for the window (a fast second
// click would be its double-click).
inline j8::process::Child start_openbox(const std::string& display, std::uint32_t window, const stdfs::path& folder,
                                        const std::string& what) {
  std::ofstream(folder / "rc.xml") << R"(<?xml version="1.0"?>
<openbox_config xmlns="http://openbox.org/3.4/rc"><mouse></mouse><keyboard></keyboard></openbox_config>
)";
  j8::process::SpawnOptions wm;
  wm.argv = {"openbox", "--config-file", (folder / "rc.xml").string()};
  wm.env_changes = {{"DISPLAY", display}};
  wm.err = j8::process::Stdio::Null;
  wm.out = j8::process::Stdio::Null;
  j8::process::Child openbox = j8::process::spawn(wm);
  wait_managed(display, window, what);
  return openbox;
}


// The window's place and size as asked; openbox keeps the position given.
constexpr int kWinX = 1100, kWinY = 200, kWinW = 400, kWinH = 300;
constexpr const char* kTitle = "j8 screen test window";

inline std::string window_program() {
  return (stdfs::path(std::getenv("J8_BINARY_DIR")) / "tests/e2e/j8_screen_window").string();
}

// Reads one line from fd within the limit; empty when none came.
inline std::string read_line(int fd, std::chrono::milliseconds limit) {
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

// An Xvfb (1920 by 1080 unless `screen` says otherwise) on a display it
// picks itself (-displayfd), whose name goes to `display`: two tests started
// at once never share one.
inline j8::process::Child start_xvfb(std::string& display, const std::string& screen = "1920x1080x24") {
  j8::process::SpawnOptions x;
  x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", screen, "-noreset", "-nolisten", "tcp"};
  x.out = j8::process::Stdio::Pipe;
  x.err = j8::process::Stdio::Null;
  // Ended by the kernel with the test, however the test ends.
  x.end_with_us = true;
  j8::process::Child xvfb = j8::process::spawn(x);
  std::string n = read_line(xvfb.stdout_fd(), 20s);
  if (n.empty()) {
    xvfb.kill_group(SIGKILL);
    xvfb.wait();
    throw std::runtime_error("Xvfb did not start");
  }
  display = ":" + n;
  return xvfb;
}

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

 private:
  void start() {
    xvfb_ = start_xvfb(display_);
    must({"xrandr", "--setmonitor", "left", "960/254x1080/286+0+0", "screen"});
    must({"xrandr", "--setmonitor", "right", "960/254x1080/286+960+0", "none"});
    must({"xrandr", "--output", "screen", "--primary"});
    // The window first: a window manager takes in the windows mapped when it
    // starts, while one mapped during its start may slip past it.
    j8::process::SpawnOptions w;
    w.argv = {window_program(), kTitle, std::to_string(kWinX), std::to_string(kWinY), std::to_string(kWinW),
              std::to_string(kWinH)};
    w.env_changes = {{"DISPLAY", display_}};
    w.out = j8::process::Stdio::Pipe;
    window_ = j8::process::spawn(w);
    std::string ready = read_line(window_.stdout_fd(), 20s);
    if (!ready.starts_with("ready ")) throw std::runtime_error("the test window did not start");
    window_id_ = static_cast<std::uint32_t>(std::stoul(ready.substr(6)));
    rc_ = std::make_unique<j8::fs::test::TempDir>();
    openbox_ = start_openbox(display_, window_id_, rc_->path(), "the test window");
    // Time for it to be painted.
    std::this_thread::sleep_for(500ms);
  }
  void stop() {
    for (auto* c : {&window_, &openbox_, &xvfb_}) {
      if (c->pid() <= 0 || c->reaped()) continue;
      c->kill_group(SIGKILL);
      c->wait();
    }
  }

 public:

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

  // The window's next recorded event that begins with `prefix`; others on
  // the way are passed over. Empty when none comes in time.
  std::string next_event(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::string line = read_line(window_.stdout_fd(), 500ms);
      if (line.starts_with(prefix)) return line;
    }
    return {};
  }
  void drain_events() {
    while (!read_line(window_.stdout_fd(), 200ms).empty()) {
    }
  }

  const std::string& display() const { return display_; }
  std::uint32_t window_id() const { return window_id_; }
  pid_t window_pid() const { return window_.pid(); }

 private:
  static std::string fmt(int w, int h, int x, int y) {
    return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
  }
  std::unique_ptr<j8::fs::test::TempDir> rc_;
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

inline std::string slurp(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline Shot fetch(std::uint16_t port, const std::string& path, std::vector<std::string> extra = {}) {
  j8::fs::test::TempDir tmp;
  auto body = tmp.path() / "body", head = tmp.path() / "head";
  std::vector<std::string> argv{"curl", "-s", "-m", "30", "-o", body.string(), "-D", head.string(),
                                "-w", "%{http_code}"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
  j8::process::CaptureOptions o;
  o.timeout = 120s;
  auto r = j8::process::run_capture(argv, o);
  Shot s;
  s.status = std::atoi(r.out.c_str());
  s.headers = slurp(head);
  s.body = slurp(body);
  return s;
}

inline std::string error_of(const Shot& s) {
  boost::system::error_code ec;
  auto v = json::parse(s.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error")) return "not an error: " + s.body;
  return std::string(v.at("error").as_string()) + ": " + std::string(v.at("message").as_string());
}

// A picture decoded by ImageMagick into RGBA bytes.
inline std::string decoded(const std::string& bytes, const std::string& kind) {
  j8::process::CaptureOptions o;
  o.stdin_data = bytes;
  o.timeout = 30s;
  auto r = j8::process::run_capture({"convert", kind + ":-", "-depth", "8", "rgba:-"}, o);
  EXPECT_TRUE(r.status.success()) << r.err;
  return r.out;
}

inline std::string helper_program() {
  return (stdfs::path(std::getenv("J8_BINARY_DIR")) / "computer_use/j8-computer-use").string();
}

}  // namespace j8::e2e::desktop

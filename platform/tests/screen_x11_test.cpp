// The X11 screen facility against a display of the test's own (Xvfb): the
// pixel cap refuses a capture before its buffer is made, and the clipped
// rectangle is what comes back.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "base/process/process.hpp"
#include "platform/screen.hpp"

namespace j8::platform {
namespace {

using namespace std::chrono_literals;

class Xvfb {
 public:
  Xvfb() {
    process::SpawnOptions x;
    x.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "640x480x24", "-nolisten", "tcp"};
    x.out = process::Stdio::Pipe;
    x.err = process::Stdio::Null;
    server_ = process::spawn(x);
    std::string n;
    for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
      pollfd p{server_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char c;
      if (::read(server_.stdout_fd(), &c, 1) != 1 || c == '\n') break;
      n += c;
    }
    display_ = ":" + n;
  }
  ~Xvfb() {
    server_.kill_group(SIGKILL);
    server_.wait();
  }
  const std::string& display() const { return display_; }

 private:
  process::Child server_;
  std::string display_;
};

TEST(ScreenX11, PixelCapAndClipping) {
  Xvfb x;
  ASSERT_NE(x.display(), ":");
  ::setenv("DISPLAY", x.display().c_str(), 1);
  auto screen = open_screen();
  struct Case {
    std::int32_t x, y;
    std::uint32_t w, h;
    std::uint64_t cap;
    std::uint32_t got_w, got_h;  // 0 by 0 with `refused`
    bool refused;
  };
  for (const auto& c : std::vector<Case>{
           {0, 0, 100, 100, 10'000, 100, 100, false},
           {0, 0, 100, 100, 9'999, 0, 0, true},
           // Clipped first: only the 40 by 30 on the screen counts.
           {600, 450, 1'000'000, 1'000'000, 1'200, 40, 30, false},
           {600, 450, 1'000'000, 1'000'000, 1'199, 0, 0, true},
           // A huge rectangle is refused without a buffer of its size.
           {0, 0, 4'000'000'000u, 4'000'000'000u, 100'000'000, 640, 480, false},
           {-50, -50, 10, 10, 100, 0, 0, false},  // wholly off the screen
       }) {
    try {
      ScreenImage img = screen->capture(c.x, c.y, c.w, c.h, c.cap);
      EXPECT_FALSE(c.refused) << c.x << "," << c.y;
      EXPECT_EQ(img.width, c.got_w);
      EXPECT_EQ(img.height, c.got_h);
      EXPECT_EQ(img.pixels.size(), std::size_t(c.got_w) * c.got_h * 4);
    } catch (const ScreenError& e) {
      EXPECT_TRUE(c.refused) << c.x << "," << c.y << ": " << e.what();
      EXPECT_STREQ(e.what(), kImageTooLarge);
    }
  }
  EXPECT_TRUE(screen->healthy());
}

}  // namespace
}  // namespace j8::platform

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/async/runtime.hpp"
#include "base/async/time.hpp"
#include "j8/daemon/screen/capture.hpp"
#include "j8/daemon/screen/routes.hpp"

#include <boost/json/parse.hpp>

namespace j8::daemon::screen {
namespace {

// A facility of two monitors and three windows; captures may be held up
// until released.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = true;
  std::atomic<int> captures{0};
  std::uint32_t extra_windows = 0;
  void hold() {
    std::lock_guard l(mu);
    open = false;
  }
  void release() {
    {
      std::lock_guard l(mu);
      open = true;
    }
    cv.notify_all();
  }
};

class FakeScreen final : public platform::ScreenConnection {
 public:
  explicit FakeScreen(Gate& g) : gate_(g) {}
  std::vector<platform::ScreenMonitor> monitors() override {
    platform::ScreenMonitor a;
    a.id = 11;
    a.name = "left";
    a.device_name = "DP-1";
    a.w = 8;
    a.h = 4;
    a.refresh_hz = 0.0f;
    platform::ScreenMonitor b = a;
    b.id = 12;
    b.name = "";
    b.device_name = "DP-2";
    b.x = 8;
    b.primary = true;
    b.refresh_hz = 60.0f;
    return {a, b};
  }
  std::vector<platform::ScreenWindow> windows() override {
    platform::ScreenWindow w;
    w.id = 5;
    w.title = "five";
    w.x = 1;
    w.y = 1;
    w.w = 3;
    w.h = 2;
    std::vector<platform::ScreenWindow> all{w};
    for (std::uint32_t i = 0; i < gate_.extra_windows; ++i) {
      platform::ScreenWindow more = w;
      more.id = 100 + i;
      // The helper's own cursor overlay is never listed; the same words in
      // other letters, or as the app's name, are.
      more.title = i == 0 ? "Cua.AgentCursorOverlay #2" : i == 1 ? "cua.agentcursoroverlay" : "w";
      if (i == 2) more.app = "Cua.AgentCursorOverlay";
      all.push_back(more);
    }
    return all;
  }
  platform::ScreenImage capture(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                              std::uint64_t) override {
    ++gate_.captures;
    std::unique_lock l(gate_.mu);
    gate_.cv.wait(l, [&] { return gate_.open; });
    platform::ScreenImage img;
    img.width = w;
    img.height = h;
    img.pixels.assign(std::size_t(w) * h * 4, static_cast<std::uint8_t>(x + y));
    return img;
  }
  bool healthy() const override { return true; }

 private:
  Gate& gate_;
};

// Parameters, not lambda captures: the frame outlives the lambda object.
boost::asio::awaitable<void> capture_then_count(std::atomic<int>* ended) {
  try {
    co_await capture_screen_image({});
  } catch (...) {
  }
  ++*ended;
}

struct FakeFacility : ::testing::Test {
  Gate gate;
  async::Runtime rt;
  void SetUp() override {
    set_screen_opener([this] { return std::make_unique<FakeScreen>(gate); });
  }
  void TearDown() override { set_screen_opener(nullptr); }
  std::string failure(CaptureTarget t) {
    try {
      rt.block_on(capture_screen_image(t));
    } catch (const ApiError& e) {
      return fmt::format("{} {}", int(e.kind()), e.what());
    }
    return "ok";
  }
};

TEST_F(FakeFacility, TargetsChooseTheirRectangle) {
  platform::ScreenImage primary = rt.block_on(capture_screen_image({}));
  EXPECT_EQ(primary.pixels.at(0), 8);  // the primary monitor at x 8
  platform::ScreenImage win = rt.block_on(capture_screen_image({5, std::nullopt}));
  EXPECT_EQ(win.width, 3u);
  EXPECT_EQ(win.pixels.at(0), 2);
  EXPECT_EQ(failure({std::nullopt, 99}),
            fmt::format("{} no display with id 99 (see `displays` in GET /v1/info)", int(ApiErrorKind::NotFound)));
  EXPECT_EQ(failure({77, std::nullopt}),
            fmt::format("{} no window with id 77 (see GET /v1/windows)", int(ApiErrorKind::NotFound)));
}

TEST_F(FakeFacility, DisplaysKeepTheirFacts) {
  auto list = rt.block_on(list_displays());
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].name, "left");
  EXPECT_FALSE(list[0].refresh_hz);  // 0 Hz is unknown
  EXPECT_EQ(list[1].name, "DP-2");   // the device name stands in
  EXPECT_EQ(list[1].stream_id, "DP-2");
  EXPECT_EQ(list[1].refresh_hz, 60.0f);
}

TEST_F(FakeFacility, HungJobsAreCappedAndTheRestAreBusy) {
  gate.hold();
  std::atomic<int> ended{0};
  std::string third;
  rt.block_on([&]() -> boost::asio::awaitable<void> {
    // Two jobs wait on the held facility (the second behind the first's
    // connection); the third is refused at once.
    for (int i = 0; i < 2; ++i) {
      async::spawn(capture_then_count(&ended));
    }
    for (int i = 0; i < 500 && gate.captures < 1; ++i) co_await async::sleep_for(std::chrono::milliseconds(10));
    co_await async::sleep_for(std::chrono::milliseconds(100));
    try {
      co_await capture_screen_image({});
      third = "ok";
    } catch (const ApiError& e) {
      third = fmt::format("{} {}", int(e.kind()), e.what());
    }
    gate.release();
    for (int i = 0; i < 500 && ended < 2; ++i) co_await async::sleep_for(std::chrono::milliseconds(10));
  }());
  EXPECT_EQ(third, fmt::format("{} the screen is busy with other captures; try again in a moment",
                               int(ApiErrorKind::Busy)));
  EXPECT_EQ(ended, 2);
  EXPECT_EQ(failure({}), "ok");
}

TEST_F(FakeFacility, WindowsRouteLeavesOutTheOverlayAndKeepsFiveHundred) {
  gate.extra_windows = 620;
  j8::http::Response r = rt.block_on(windows_handler());
  auto list = boost::json::parse(r.body).as_array();
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list[0].at("id").to_number<std::uint32_t>(), 5u);
  EXPECT_EQ(list[1].at("title").as_string(), "cua.agentcursoroverlay");
  for (const auto& w : list) EXPECT_NE(w.at("title").as_string(), "Cua.AgentCursorOverlay #2");
  EXPECT_EQ(r.extensions.get<j8::http::AuditNote>()->text, "windows=500");
}

TEST(ScreenWindows, ListingDropsTheUnlistable) {
  std::vector<platform::ScreenWindow> all(5);
  for (std::uint32_t i = 0; i < all.size(); ++i) {
    all[i].id = i;
    all[i].title = "t";
    all[i].w = all[i].h = 100;
  }
  all[1].w = 1;                   // too thin
  all[2].minimised = true;        // hidden
  all[3].title.clear();           // nameless
  all[4].title.clear();
  all[4].app = "xterm";           // named by its program
  auto kept = windows_worth_listing(all);
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_EQ(kept[0].id, 0u);
  EXPECT_EQ(kept[1].id, 4u);
}

TEST(ScreenWindows, FailuresNameTheirStep) {
  EXPECT_EQ(std::string(capture_failure("capturing display", platform::ScreenError("boom")).what()),
            "capturing display: boom");
  ApiError u = capture_failure("listing windows", platform::ScreenError("no", true));
  EXPECT_EQ(u.kind(), ApiErrorKind::Unsupported);
  EXPECT_EQ(std::string(u.what()), "listing windows: not supported on this system");
}

}  // namespace
}  // namespace j8::daemon::screen

// The daemon's view of the local screen: displays, the top-level windows
// and captures, each run as one bounded job on the blocking pool over one
// shared display connection.
//
// A job gets 20 seconds; past them the caller gives up ("screen capture
// timed out") while the job runs on to its end. At most kMaxScreenJobs jobs
// are outstanding at once, counting abandoned ones, so a hung display
// server cannot pile up blocked threads: beyond them, `busy` at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "base/error/error.hpp"
#include "base/records/display.hpp"
#include "base/records/window_input.hpp"
#include "platform/screen.hpp"

namespace j8::daemon::screen {

inline constexpr std::chrono::seconds kScreenJobLimit{20};
inline constexpr int kMaxScreenJobs = 2;
inline constexpr std::uint64_t kMaxCapturePixels = 100'000'000;

struct CaptureTarget {
  std::optional<std::uint32_t> window;  // wins over display
  std::optional<std::uint32_t> display;
};

// Pure steps, for tests.
records::DisplayInfo display_info_from_monitor(const platform::ScreenMonitor& m);
std::vector<records::WindowInfo> windows_worth_listing(const std::vector<platform::ScreenWindow>& all);
// unsupported "<action>: <why>" without a display, unsupported "<action>:
// not supported on this system" when the facility cannot do it, else
// internal "<action>: <text>".
ApiError capture_failure(std::string_view action, const platform::ScreenError& e);

// Never fails: an unreadable screen gives an empty list (logged at debug).
boost::asio::awaitable<std::vector<records::DisplayInfo>> list_displays();
boost::asio::awaitable<std::vector<records::WindowInfo>> list_local_windows();
boost::asio::awaitable<platform::ScreenImage> capture_screen_image(CaptureTarget target);

// Replaces the display connection for tests (a fake facility); nullptr
// goes back to the real one.
void set_screen_opener(std::function<std::unique_ptr<platform::ScreenConnection>()> open);

}  // namespace j8::daemon::screen

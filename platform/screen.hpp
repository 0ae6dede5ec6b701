// The screen and window capture facility: the monitors, the top-level
// windows and 8-bit RGBA captures of a rectangle of the desktop. On Linux
// it is X11 through XCB (RandR monitors, EWMH windows, MIT-SHM images).
//
// A ScreenConnection is one connection to the display server; its calls are
// blocking and must not run at the same time on one connection (callers
// serialise). Every X request it makes has its own time limit: a display
// server that stops answering fails the call with a ScreenError, and the
// connection is then broken for good (open a new one).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error/error.hpp"

namespace j8::platform {

class ScreenError : public j8::Error {
 public:
  ScreenError(std::string message, bool unsupported = false, bool no_display = false)
      : j8::Error(std::move(message)), unsupported_(unsupported || no_display), no_display_(no_display) {}
  // The facility cannot do this here at all (no display, no extension).
  bool unsupported() const noexcept { return unsupported_; }
  // No display could be reached; the message says why.
  bool no_display() const noexcept { return no_display_; }

 private:
  bool unsupported_;
  bool no_display_;
};

inline constexpr const char* kNoDisplaySet = "no X display: DISPLAY is not set";

// Why $DISPLAY cannot be used: kNoDisplaySet when it is unset or empty,
// else "cannot connect to the X display <name>: <reason>" for the XCB
// connection error code given.
std::string x_display_failure(int xcb_error);

struct ScreenMonitor {
  std::uint32_t id = 0;      // the RandR output's id, else the monitor name's atom
  std::string name;          // the monitor's name
  std::string device_name;   // the output's name; the monitor's when it has none
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool primary = false;
  float scale_factor = 1.0f;          // Xft.dpi / 96
  std::optional<float> refresh_hz;    // of the output's current mode
};

struct ScreenWindow {
  std::uint32_t id = 0;  // the client window
  std::string title;
  std::string app;       // the file stem of the owning program, empty when unknown
  std::uint32_t pid = 0;
  // The frame on the desktop: the client's area widened by its frame extents.
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  bool minimised = false;
  bool focused = false;
};

struct ScreenImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, 4 bytes per pixel
};

class ScreenConnection {
 public:
  virtual ~ScreenConnection() = default;
  // Monitors in the server's order.
  virtual std::vector<ScreenMonitor> monitors() = 0;
  // Managed top-level windows, topmost first.
  virtual std::vector<ScreenWindow> windows() = 0;
  // The rectangle, clipped to the root window, as RGBA. A clipped area of
  // more than max_pixels fails ("captured image is too large") before any
  // pixel buffer is allocated; an empty one gives a 0 by 0 image.
  virtual ScreenImage capture(std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                            std::uint64_t max_pixels) = 0;
  // False once a request failed or timed out; a new connection is needed.
  virtual bool healthy() const = 0;
};

inline constexpr std::chrono::milliseconds kScreenRequestLimit{5000};
inline constexpr const char* kImageTooLarge = "captured image is too large";

// Connects to $DISPLAY. Throws ScreenError (unsupported without a display).
std::unique_ptr<ScreenConnection> open_screen(std::chrono::milliseconds request_limit = kScreenRequestLimit);

}  // namespace j8::platform

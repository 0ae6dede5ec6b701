// The marks of labelled screenshots: a two-pixel frame in one of six
// colours around each usable element, and at its top left a filled tag with
// the element's number in white digits of a built-in 5 by 7 font. Drawn
// straight into the picture's pixels, with nothing else involved.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>

#include "j8/daemon/screen/image.hpp"
#include "j8/daemon/screen/window_state.hpp"

namespace j8::daemon::screen {

inline constexpr std::size_t kMaxMarks = 100;
inline constexpr std::size_t kMaxMarkLabelBytes = 32;

// Red, green, blue of element number n at n % 6.
inline constexpr std::array<std::array<std::uint8_t, 3>, 6> kMarkPalette{{
    {230, 60, 40}, {30, 120, 230}, {20, 160, 70}, {200, 60, 200}, {230, 140, 0}, {0, 150, 160}}};

// The rectangle of the screen that a picture shows, in screen pixels.
struct PicturedArea {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t w = 0;
  std::uint32_t h = 0;
};

// Owned whole by the job that draws it.
struct LabelJob {
  ScreenImage image;  // unscaled
  float scale = 1.0f;
  std::vector<WindowElement> elements;  // in snapshot order
  PicturedArea bounds;
  ScreenshotFormat format = ScreenshotFormat::jpeg;
};

struct LabelledScreenshot {
  std::string bytes;
  boost::json::array elements;  // {n, role, label, x, y, w, h} in drawing order
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::size_t marks = 0;
};

// (6 × digits + 1) × cell + 2 wide, 7 × cell + 4 high.
std::pair<std::int64_t, std::int64_t> mark_tag_size(std::uint32_t number, std::int64_t cell);

// Never fails: pixels outside the image are skipped.
void draw_element_mark(ScreenImage& image, std::uint32_t number, std::int64_t left, std::int64_t top,
                       std::int64_t width, std::int64_t height, std::int64_t cell);

// Scales, marks the enabled elements that fall on the picture (at most
// 100) and encodes. Throws the encoder's ApiError.
LabelledScreenshot label_screenshot(LabelJob job);

}  // namespace j8::daemon::screen

#include "j8/daemon/screen/marks.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json/object.hpp>

#include "base/text/utf8.hpp"

namespace j8::daemon::screen {
namespace {

// Rows top to bottom; bit 4 is the leftmost of five columns.
constexpr std::uint8_t kDigits[10][7] = {
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E},
    {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}};

using Colour = std::array<std::uint8_t, 4>;
constexpr Colour kWhite{255, 255, 255, 255};

void put(ScreenImage& img, std::int64_t x, std::int64_t y, const Colour& c) {
  if (x < 0 || y < 0 || x >= std::int64_t(img.width) || y >= std::int64_t(img.height)) return;
  std::size_t at = (std::size_t(y) * img.width + std::size_t(x)) * 4;
  std::copy(c.begin(), c.end(), img.pixels.begin() + std::ptrdiff_t(at));
}

// Sums that stop at the integer limits, for boxes at the far ends.
std::int64_t add(std::int64_t a, std::int64_t b) {
  std::int64_t r;
  if (!__builtin_add_overflow(a, b, &r)) return r;
  return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// Only the part that can land on the image is walked, so a huge box costs
// no more than the picture.
void fill(ScreenImage& img, std::int64_t x, std::int64_t y, std::int64_t w, std::int64_t h, const Colour& c) {
  const std::int64_t x0 = std::max<std::int64_t>(x, 0), y0 = std::max<std::int64_t>(y, 0);
  const std::int64_t x1 = std::min<std::int64_t>(add(x, w), img.width);
  const std::int64_t y1 = std::min<std::int64_t>(add(y, h), img.height);
  for (std::int64_t row = y0; row < y1; ++row) {
    for (std::int64_t col = x0; col < x1; ++col) put(img, col, row, c);
  }
}

std::string digits_of(std::uint32_t n) { return std::to_string(n); }

std::int64_t to_i64(double d) {
  if (std::isnan(d)) return 0;
  constexpr double lo = double(std::numeric_limits<std::int64_t>::min());
  constexpr double hi = double(std::numeric_limits<std::int64_t>::max());
  if (d <= lo) return std::numeric_limits<std::int64_t>::min();
  if (d >= hi) return std::numeric_limits<std::int64_t>::max();
  return static_cast<std::int64_t>(d);  // truncates toward zero
}

std::string listed_label(const std::string& label) {
  std::string_view kept = text::cut_at_char_boundary(label, kMaxMarkLabelBytes);
  if (kept.size() == label.size()) return label;
  return std::string(kept) + "...";
}

}  // namespace

std::pair<std::int64_t, std::int64_t> mark_tag_size(std::uint32_t number, std::int64_t cell) {
  auto d = std::int64_t(digits_of(number).size());
  return {(6 * d + 1) * cell + 2, 7 * cell + 4};
}

void draw_element_mark(ScreenImage& img, std::uint32_t n, std::int64_t x, std::int64_t y, std::int64_t w,
                       std::int64_t h, std::int64_t s) {
  const auto& p = kMarkPalette[n % 6];
  const Colour colour{p[0], p[1], p[2], 255};
  const std::int64_t fw = std::max<std::int64_t>(w, 2), fh = std::max<std::int64_t>(h, 2);
  // Two rings inside the box, the outer one on its edge.
  for (std::int64_t ring = 0; ring < 2; ++ring) {
    fill(img, x, add(y, ring), fw, 1, colour);
    fill(img, x, add(add(y, fh), -1 - ring), fw, 1, colour);
    fill(img, add(x, ring), y, 1, fh, colour);
    fill(img, add(add(x, fw), -1 - ring), y, 1, fh, colour);
  }
  auto [tw, th] = mark_tag_size(n, s);
  std::int64_t top = y;
  if (!(w >= tw + 4 && h >= th + 4)) {
    top = add(y, -th);
    if (top < 1) top = 0;
  }
  fill(img, x, top, tw, th, colour);
  if (s < 1) return;
  const std::string digits = digits_of(n);
  for (std::size_t k = 0; k < digits.size(); ++k) {
    const std::int64_t start = add(x, 2 + 6 * s * std::int64_t(k));
    const auto& glyph = kDigits[digits[k] - '0'];
    for (std::int64_t i = 0; i < 7; ++i) {
      for (std::int64_t c = 0; c < 5; ++c) {
        if (!(glyph[i] & (0x10 >> c))) continue;
        fill(img, add(start, s * c), add(top, 2 + s * i), s, s, kWhite);
      }
    }
  }
}

LabelledScreenshot label_screenshot(LabelJob job) {
  ScreenImage img = scale_screenshot(std::move(job.image), job.scale);
  const double W = img.width, H = img.height;
  const double sx = W / std::max<double>(job.bounds.w, 1), sy = H / std::max<double>(job.bounds.h, 1);
  const std::int64_t cell = img.width <= 2400 ? 2 : 3;
  LabelledScreenshot out;
  for (const auto& e : job.elements) {
    if (!e.enabled) continue;
    if (out.marks == kMaxMarks) break;
    // The differences wrap as signed 32-bit sums do.
    auto dx = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.x) - static_cast<std::uint32_t>(job.bounds.x));
    auto dy = static_cast<std::int32_t>(static_cast<std::uint32_t>(e.y) - static_cast<std::uint32_t>(job.bounds.y));
    const double left = dx * sx, top = dy * sy, width = e.w * sx, height = e.h * sy;
    if (left + width < 0 || top + height < 0 || left >= W || top >= H) continue;
    draw_element_mark(img, e.n, to_i64(left), to_i64(top), to_i64(width), to_i64(height), cell);
    out.elements.push_back(boost::json::object{{"n", e.n},
                                               {"role", e.role},
                                               {"label", listed_label(e.label)},
                                               {"x", e.x},
                                               {"y", e.y},
                                               {"w", e.w},
                                               {"h", e.h}});
    ++out.marks;
  }
  out.width = img.width;
  out.height = img.height;
  out.bytes = encode_screenshot(img, job.format);
  return out;
}

}  // namespace j8::daemon::screen

#include <gtest/gtest.h>

#include <limits>

#include <boost/json/serialize.hpp>

#include "j8/daemon/screen/marks.hpp"
#include "j8/daemon/screen/tests/pictures.hpp"

namespace j8::daemon::screen {
namespace {

using namespace test;
using Px = std::array<std::uint8_t, 4>;

constexpr Px kPaper{250, 250, 250, 255};
constexpr Px kWhitePx{255, 255, 255, 255};

Px colour_of(std::uint32_t n) {
  const auto& p = kMarkPalette[n % 6];
  return {p[0], p[1], p[2], 255};
}

Px at(const ScreenImage& img, std::uint32_t x, std::uint32_t y) {
  std::size_t i = (std::size_t(y) * img.width + x) * 4;
  return {img.pixels[i], img.pixels[i + 1], img.pixels[i + 2], img.pixels[i + 3]};
}

WindowElement entry_of(std::uint32_t n, std::int32_t x, std::int32_t y, std::uint32_t w, std::uint32_t h,
                           bool enabled = true, std::string label = "OK") {
  WindowElement e;
  e.n = n;
  e.role = "button";
  e.label = std::move(label);
  e.x = x;
  e.y = y;
  e.w = w;
  e.h = h;
  e.enabled = enabled;
  return e;
}

TEST(ScreenshotMarks, TagSizes) {
  struct Case {
    std::uint32_t n;
    std::int64_t cell, w, h;
  };
  for (const auto& c : std::vector<Case>{{0, 2, 16, 18}, {7, 2, 16, 18}, {10, 2, 28, 18}, {10, 3, 41, 25},
                                         {4294967295u, 2, 124, 18}}) {
    EXPECT_EQ(mark_tag_size(c.n, c.cell), std::make_pair(c.w, c.h)) << c.n;
  }
}

// Pixels of single marks on a light picture: the frame's two rings, the
// tag inside a large box, above a small one, at row 0 near the top, the
// white digit cells, and what stays untouched.
TEST(ScreenshotMarks, DrawnPixels) {
  struct Probe {
    std::uint32_t x, y;
    Px want;
  };
  struct Case {
    std::string name;
    std::uint32_t n;
    std::int64_t x, y, w, h, cell;
    std::vector<Probe> probes;
  };
  const Px blue = colour_of(1), red = colour_of(6), green = colour_of(2), orange = colour_of(10);
  for (const auto& c : std::vector<Case>{
           {"large box holds its tag",
            1, 10, 10, 40, 30, 2,
            {{10, 10, blue}, {11, 11, blue}, {49, 10, blue}, {48, 39, blue}, {49, 39, blue}, {10, 39, blue},
             {12, 12, blue},          // the tag around the digit
             {16, 12, kWhitePx},      // "1" row 0 lights column 2: columns 16-17, rows 12-13
             {17, 13, kWhitePx},
             {25, 27, blue},          // the tag's last pixel (16 by 18)
             {26, 20, kPaper},        // the box's inside, right of the tag
             {30, 30, kPaper},
             {50, 10, kPaper},        // just outside the frame
             {10, 40, kPaper}}},
           {"one pixel element: a 2 by 2 frame and the tag above",
            7, 50, 50, 1, 1, 2,
            {{50, 50, blue}, {51, 51, blue}, {52, 50, kPaper}, {50, 52, kPaper},
             {50, 32, blue}, {65, 49, blue}, {66, 40, kPaper}, {50, 31, kPaper}}},
           {"small box at the top: the tag at row 0 over the box",
            6, 30, 3, 10, 10, 2,
            {{30, 0, red}, {45, 17, red}, {30, 12, red}, {39, 12, red}, {45, 18, kPaper}}},
           {"two digits, cell 3",
            10, 0, 60, 200, 100, 3,
            // "1" row 0 col 2 at x 2+6=8..10, y 62..64; "0" row 0 col 1 at
            // x 2+18+3=23..25.
            {{8, 62, kWhitePx}, {10, 64, kWhitePx}, {23, 62, kWhitePx}, {2, 62, orange}, {40, 84, orange},
             {41, 70, kPaper}}},
           {"cell 0 draws no digits",
            2, 20, 20, 60, 60, 0,
            {{20, 20, green}, {21, 23, green}, {22, 22, kPaper}, {79, 79, green}}},
       }) {
    ScreenImage img = solid(120, 120, kPaper);
    draw_element_mark(img, c.n, c.x, c.y, c.w, c.h, c.cell);
    for (const auto& p : c.probes) EXPECT_EQ(at(img, p.x, p.y), p.want) << c.name << " at " << p.x << "," << p.y;
  }
}

TEST(ScreenshotMarks, OffThePictureIsSkipped) {
  constexpr auto lo = std::numeric_limits<std::int64_t>::min(), hi = std::numeric_limits<std::int64_t>::max();
  struct Case {
    std::int64_t x, y, w, h;
  };
  for (const auto& c : std::vector<Case>{{-5, -5, 20, 20}, {lo, lo, hi, hi}, {hi, hi, hi, hi}, {-1000, 5, 3, 3},
                                         {100, 100, 50, 50}}) {
    ScreenImage img = solid(40, 30, kPaper);
    draw_element_mark(img, 3, c.x, c.y, c.w, c.h, 2);
    EXPECT_EQ(img.pixels.size(), std::size_t(40) * 30 * 4);
  }
  ScreenImage img = solid(40, 30, kPaper);
  draw_element_mark(img, 3, -5, -5, 20, 20, 2);
  EXPECT_EQ(at(img, 14, 14), colour_of(3));  // the frame's far corner, on the picture
  EXPECT_EQ(at(img, 13, 13), colour_of(3));
}

LabelJob job_of(ScreenImage img, std::vector<WindowElement> elements, PicturedArea bounds, float scale = 1.0f) {
  LabelJob j;
  j.image = std::move(img);
  j.scale = scale;
  j.elements = std::move(elements);
  j.bounds = bounds;
  j.format = ScreenshotFormat::png;
  return j;
}

std::vector<std::uint32_t> numbers(const LabelledScreenshot& s) {
  std::vector<std::uint32_t> out;
  for (const auto& e : s.elements) out.push_back(e.at("n").to_number<std::uint32_t>());
  return out;
}

TEST(ScreenshotMarks, WhichElementsAreMarked) {
  struct Case {
    std::string name;
    std::vector<WindowElement> elements;
    PicturedArea bounds;
    std::vector<std::uint32_t> marked;
  };
  std::vector<WindowElement> many;
  for (std::uint32_t n = 1; n <= 150; ++n) many.push_back(entry_of(n, 1000 + std::int32_t(n % 10) * 20, 500, 10, 10));
  std::vector<std::uint32_t> first100;
  for (std::uint32_t n = 1; n <= 100; ++n) first100.push_back(n);
  for (const auto& c : std::vector<Case>{
           {"disabled, wholly outside and half outside",
            {entry_of(1, 1010, 510, 20, 20), entry_of(2, 1010, 510, 20, 20, false), entry_of(3, 900, 510, 20, 20),
             entry_of(4, 990, 505, 20, 20), entry_of(5, 1200, 510, 5, 5), entry_of(6, 1010, 600, 5, 5),
             entry_of(7, 1100, 540, 50, 50)},
            {1000, 500, 200, 100},
            {1, 4, 7}},
           {"at most 100", many, {1000, 500, 200, 100}, first100},
           {"zero-sized bounds map as one pixel", {entry_of(1, 0, 0, 1, 1), entry_of(2, 5, 5, 1, 1)}, {0, 0, 0, 0}, {1}},
       }) {
    LabelledScreenshot s = label_screenshot(job_of(solid(200, 100, kPaper), c.elements, c.bounds));
    EXPECT_EQ(numbers(s), c.marked) << c.name;
    EXPECT_EQ(s.marks, c.marked.size()) << c.name;
  }
}

// The scaled picture's marks sit where the elements are, and the list gives
// the screen values.
TEST(ScreenshotMarks, PlacedOnTheScaledPicture) {
  LabelledScreenshot s = label_screenshot(
      job_of(solid(400, 200, kPaper), {entry_of(5, 1100, 550, 80, 60)}, {1000, 500, 400, 200}, 0.5f));
  ASSERT_EQ(s.width, 200u);
  ASSERT_EQ(s.height, 100u);
  EXPECT_EQ(boost::json::serialize(s.elements),
            R"([{"n":5,"role":"button","label":"OK","x":1100,"y":550,"w":80,"h":60}])");
  ScreenImage png = decode_png(s.bytes);
  ASSERT_EQ(png.width, 200u);
  // Element at (50, 25) sized 40 by 30 on the picture, its 16 by 18 tag
  // inside.
  EXPECT_EQ(at(png, 50, 25), colour_of(5));
  EXPECT_EQ(at(png, 89, 54), colour_of(5));
  EXPECT_EQ(at(png, 65, 42), colour_of(5));
  EXPECT_EQ(at(png, 70, 40), kPaper);
  EXPECT_EQ(at(png, 50, 24), kPaper);
}

TEST(ScreenshotMarks, CellGrowsPast2400) {
  for (auto [width, cell] : {std::pair{2400u, 2}, std::pair{2401u, 3}}) {
    LabelledScreenshot s =
        label_screenshot(job_of(solid(width, 60, kPaper), {entry_of(1, 0, 0, 300, 59)}, {0, 0, width, 60}));
    ScreenImage png = decode_png(s.bytes);
    // The tag is 7 × cell + 4 rows high.
    EXPECT_EQ(at(png, 5, 7 * cell + 3), colour_of(1)) << width;
    EXPECT_EQ(at(png, 5, 7 * cell + 4), kPaper) << width;
  }
}

TEST(ScreenshotMarks, ListedLabels) {
  struct Case {
    std::string label, listed;
  };
  for (const auto& c : std::vector<Case>{{std::string(40, 'a'), std::string(32, 'a') + "..."},
                                         {std::string(32, 'b'), std::string(32, 'b')},
                                         // "é" is two bytes, at bytes 32 and 33
                                         {std::string(31, 'c') + "\xC3\xA9" + "d", std::string(31, 'c') + "..."},
                                         {"", ""}}) {
    LabelledScreenshot s =
        label_screenshot(job_of(solid(20, 20, kPaper), {entry_of(1, 0, 0, 5, 5, true, c.label)}, {0, 0, 20, 20}));
    ASSERT_EQ(s.elements.size(), 1u);
    EXPECT_EQ(s.elements[0].at("label").as_string(), c.listed);
  }
}

}  // namespace
}  // namespace j8::daemon::screen

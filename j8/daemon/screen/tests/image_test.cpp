#include <gtest/gtest.h>

#include <csetjmp>
#include <cstring>

#include <jpeglib.h>
#include <png.h>

#include "j8/daemon/screen/image.hpp"
#include "j8/daemon/screen/tests/pictures.hpp"

namespace j8::daemon::screen {
namespace {

using namespace test;

TEST(ScreenshotImage, FormatTable) {
  struct Case {
    std::optional<std::string> in;
    std::optional<ScreenshotFormat> out;
    std::string refusal;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, ScreenshotFormat::jpeg, ""},
                                         {"JPG", ScreenshotFormat::jpeg, ""},
                                         {"jpeg", ScreenshotFormat::jpeg, ""},
                                         {"PnG", ScreenshotFormat::png, ""},
                                         {"GIF", std::nullopt, "format must be jpeg or png (got gif)"},
                                         {"", std::nullopt, "format must be jpeg or png (got )"}}) {
    if (c.out) {
      EXPECT_EQ(parse_screenshot_format(c.in), *c.out);
    } else {
      try {
        parse_screenshot_format(c.in);
        ADD_FAILURE() << *c.in;
      } catch (const ApiError& e) {
        EXPECT_EQ(e.kind(), ApiErrorKind::BadRequest);
        EXPECT_EQ(std::string(e.what()), c.refusal);
      }
    }
  }
}

TEST(ScreenshotImage, ScaledSizes) {
  struct Case {
    std::uint32_t w, h;
    float scale;
    std::uint32_t ow, oh;
  };
  for (const auto& c : std::vector<Case>{{4, 4, 0.1f, 1, 1},
                                         {1920, 1080, 0.5f, 960, 540},
                                         {1000, 10, 0.999f, 1000, 10},
                                         {1000, 10, 0.998f, 998, 10},
                                         {3, 5, 0.5f, 2, 3}}) {
    ScreenImage out = scale_screenshot(solid(c.w, c.h, {10, 20, 30, 255}), c.scale);
    EXPECT_EQ(out.width, c.ow) << c.w << "x" << c.h << " at " << c.scale;
    EXPECT_EQ(out.height, c.oh);
    EXPECT_EQ(out.pixels.size(), std::size_t(c.ow) * c.oh * 4);
    // A flat picture stays flat: the weights add up to one.
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      ASSERT_EQ(out.pixels[i], 10);
      ASSERT_EQ(out.pixels[i + 1], 20);
      ASSERT_EQ(out.pixels[i + 2], 30);
      ASSERT_EQ(out.pixels[i + 3], 255);
    }
  }
}

TEST(ScreenshotImage, HalvingAveragesNeighbours) {
  ScreenImage img = solid(4, 2, {0, 0, 0, 255});
  for (std::uint32_t y = 0; y < 2; ++y) {
    for (std::uint32_t x = 2; x < 4; ++x) img.pixels[(y * 4 + x) * 4] = 200;
  }
  ScreenImage out = scale_screenshot(img, 0.5f);
  ASSERT_EQ(out.width, 2u);
  EXPECT_LT(out.pixels[0], 100);
  EXPECT_GT(out.pixels[4], 100);
}

TEST(ScreenshotImage, PngAndJpegDecodeBack) {
  ScreenImage img = solid(37, 21, {250, 40, 10, 255});
  for (std::uint32_t x = 0; x < 37; ++x) img.pixels[(10 * 37 + x) * 4 + 2] = 200;  // a blue-ish row
  ScreenImage png = decode_png(encode_screenshot(img, ScreenshotFormat::png));
  EXPECT_EQ(png.width, 37u);
  EXPECT_EQ(png.height, 21u);
  EXPECT_EQ(png.pixels, img.pixels);
  ScreenImage jpg = decode_jpeg(encode_screenshot(img, ScreenshotFormat::jpeg));
  ASSERT_EQ(jpg.width, 37u);
  ASSERT_EQ(jpg.height, 21u);
  // Lossy, but close on a flat area.
  EXPECT_NEAR(jpg.pixels[0], 250, 8);
  EXPECT_NEAR(jpg.pixels[1], 40, 8);
  EXPECT_NEAR(jpg.pixels[2], 10, 8);
}

TEST(ScreenshotImage, ScaleTextAndHeaders) {
  EXPECT_EQ(scale_text(1.0f), "1");
  EXPECT_EQ(scale_text(0.5f), "0.5");
  EXPECT_EQ(scale_text(0.999f), "0.999");
  http::Response r;
  screenshot_reply_headers(r, 960, 540, 0.5f);
  EXPECT_EQ(r.headers.get("x-j8-width"), "960");
  EXPECT_EQ(r.headers.get("x-j8-height"), "540");
  EXPECT_EQ(r.headers.get("x-j8-scale"), "0.5");
}

}  // namespace
}  // namespace j8::daemon::screen

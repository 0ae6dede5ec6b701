// Pictures for the screen tests: a solid image, and PNG and JPEG bytes
// decoded by libpng and libjpeg.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>

#include <jpeglib.h>
#include <png.h>

#include "j8/daemon/screen/image.hpp"

namespace j8::daemon::screen::test {

inline ScreenImage solid(std::uint32_t w, std::uint32_t h, std::array<std::uint8_t, 4> px) {
  ScreenImage img;
  img.width = w;
  img.height = h;
  img.pixels.resize(std::size_t(w) * h * 4);
  for (std::size_t i = 0; i < img.pixels.size(); i += 4) std::memcpy(&img.pixels[i], px.data(), 4);
  return img;
}

inline ScreenImage decode_png(const std::string& bytes) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&img, bytes.data(), bytes.size())) << img.message;
  img.format = PNG_FORMAT_RGBA;
  ScreenImage out;
  out.width = img.width;
  out.height = img.height;
  out.pixels.resize(PNG_IMAGE_SIZE(img));
  EXPECT_TRUE(png_image_finish_read(&img, nullptr, out.pixels.data(), 0, nullptr)) << img.message;
  return out;
}

inline ScreenImage decode_jpeg(const std::string& bytes) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  jpeg_read_header(&d, TRUE);
  d.out_color_space = JCS_EXT_RGBA;
  jpeg_start_decompress(&d);
  ScreenImage out;
  out.width = d.output_width;
  out.height = d.output_height;
  out.pixels.resize(std::size_t(out.width) * out.height * 4);
  while (d.output_scanline < d.output_height) {
    JSAMPROW row = out.pixels.data() + std::size_t(d.output_scanline) * out.width * 4;
    jpeg_read_scanlines(&d, &row, 1);
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

}  // namespace j8::daemon::screen::test

// PNG through libpng's simplified API, which converts every colour type and
// depth to the one format asked for.
#include <png.h>

#include <cstring>
#include <limits>

#include "platform/clipboard.hpp"

namespace j8::platform {

namespace {

struct ImageGuard {
  png_image img;
  ImageGuard() {
    std::memset(&img, 0, sizeof img);
    img.version = PNG_IMAGE_VERSION;
  }
  ~ImageGuard() { png_image_free(&img); }
};

[[noreturn]] void fail(const png_image& img) {
  throw std::runtime_error(img.message[0] ? img.message : "unreadable PNG");
}

}  // namespace

PngSize png_header(std::string_view png) {
  ImageGuard g;
  if (!png_image_begin_read_from_memory(&g.img, png.data(), png.size())) fail(g.img);
  return {g.img.width, g.img.height};
}

RgbaImage png_decode_rgba(std::string_view png, std::uint64_t max_pixels) {
  ImageGuard g;
  if (!png_image_begin_read_from_memory(&g.img, png.data(), png.size())) fail(g.img);
  std::uint64_t pixels = std::uint64_t(g.img.width) * g.img.height;
  if (pixels > max_pixels) throw std::runtime_error("image has too many pixels");
  g.img.format = PNG_FORMAT_RGBA;
  RgbaImage out;
  out.width = g.img.width;
  out.height = g.img.height;
  out.rgba.resize(PNG_IMAGE_SIZE(g.img));
  if (!png_image_finish_read(&g.img, nullptr, out.rgba.data(), 0, nullptr)) fail(g.img);
  return out;
}

std::string png_encode_rgba(std::uint32_t width, std::uint32_t height, std::string_view rgba) {
  if (std::uint64_t(width) * height * 4 > rgba.size()) throw std::runtime_error("bad clipboard image data");
  ImageGuard g;
  g.img.width = width;
  g.img.height = height;
  g.img.format = PNG_FORMAT_RGBA;
  // One pass into a buffer of the largest possible size: asking for the
  // exact size first would compress the picture twice.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(g.img);
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&g.img, out.data(), &size, 0, rgba.data(), 0, nullptr)) fail(g.img);
  out.resize(size);
  return out;
}

}  // namespace j8::platform

// PNG through libpng: its simplified API writes, its own API reads and
// converts every colour type and depth to 8-bit RGBA.
#include <png.h>

#include <csetjmp>
#include <cstdio>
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

// Reading goes through libpng's own API: the simplified one converts every
// row once more and reads the header twice. The chunk CRCs are checked; the
// zlib stream's own Adler-32 is not, as the CRCs already cover every byte of
// the compressed data.
namespace {

// What a reader may allocate for one chunk: a header of 34,000,000 pixels
// and 16 MiB of ancillary chunks.
constexpr png_alloc_size_t kMaxChunkBytes = 34'000'000ull * 4 + 16'777'216;

struct Reader {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::string_view data;
  std::size_t offset = 0;
  char message[200] = "";

  explicit Reader(std::string_view d) : data(d) {
    png = png_create_read_struct(PNG_LIBPNG_VER_STRING, this, on_error, on_warning);
    if (!png) throw std::runtime_error("out of memory");
    info = png_create_info_struct(png);
    if (!info) {
      png_destroy_read_struct(&png, nullptr, nullptr);
      throw std::runtime_error("out of memory");
    }
    png_set_read_fn(png, this, on_read);
    png_set_chunk_malloc_max(png, kMaxChunkBytes);
    png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
  }
  ~Reader() { png_destroy_read_struct(&png, &info, nullptr); }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  [[noreturn]] void failed() const { throw std::runtime_error(message[0] ? message : "unreadable PNG"); }

  static void on_error(png_structp p, png_const_charp text) {
    auto* r = static_cast<Reader*>(png_get_error_ptr(p));
    std::snprintf(r->message, sizeof r->message, "%s", text ? text : "unreadable PNG");
    png_longjmp(p, 1);
  }
  static void on_warning(png_structp, png_const_charp) {}
  static void on_read(png_structp p, png_bytep out, png_size_t n) {
    auto* r = static_cast<Reader*>(png_get_io_ptr(p));
    if (n > r->data.size() - r->offset) png_error(p, "unexpected end of the PNG data");
    std::memcpy(out, r->data.data() + r->offset, n);
    r->offset += n;
  }
};

// libpng leaves by longjmp: these hold nothing that needs destroying.
bool read_header(Reader& r, png_uint_32& width, png_uint_32& height) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_read_info(r.png, r.info);
  width = png_get_image_width(r.png, r.info);
  height = png_get_image_height(r.png, r.info);
  return true;
}

// Any colour type and depth as 8-bit RGBA rows of `stride` bytes, each
// into `out` at its place, or all into the one row at `out` when `keep` is
// false.
bool read_rows(Reader& r, unsigned char* out, std::size_t stride, png_uint_32 height, bool keep) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_expand(r.png);
  png_set_scale_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_add_alpha(r.png, 0xff, PNG_FILLER_AFTER);
  int passes = png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  if (png_get_rowbytes(r.png, r.info) != stride) png_error(r.png, "unexpected row size");
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(r.png, out + (keep ? std::size_t(y) * stride : 0), nullptr);
  }
  png_read_end(r.png, nullptr);
  return true;
}

}  // namespace

PngSize png_header(std::string_view png) {
  Reader r(png);
  png_uint_32 w = 0, h = 0;
  if (!read_header(r, w, h)) r.failed();
  return {w, h};
}

RgbaImage png_decode_rgba(std::string_view png, std::uint64_t max_pixels) {
  Reader r(png);
  png_uint_32 w = 0, h = 0;
  if (!read_header(r, w, h)) r.failed();
  std::uint64_t pixels = std::uint64_t(w) * h;
  if (pixels > max_pixels) throw std::runtime_error("image has too many pixels");
  RgbaImage out;
  out.width = w;
  out.height = h;
  out.rgba.resize(pixels * 4);
  if (!read_rows(r, reinterpret_cast<unsigned char*>(out.rgba.data()), std::size_t(w) * 4, h, true)) r.failed();
  return out;
}

PngSize png_check(std::string_view png, std::uint64_t max_pixels) {
  Reader r(png);
  png_uint_32 w = 0, h = 0;
  if (!read_header(r, w, h)) r.failed();
  if (std::uint64_t(w) * h > max_pixels) throw std::runtime_error("image has too many pixels");
  // Interlaced rows are combined across passes, so those need the whole
  // picture; a plain one is checked a row at a time.
  if (png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE) {
    png_decode_rgba(png, max_pixels);
    return {w, h};
  }
  std::string row(std::size_t(w) * 4, '\0');
  if (!read_rows(r, reinterpret_cast<unsigned char*>(row.data()), row.size(), h, false)) r.failed();
  return {w, h};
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

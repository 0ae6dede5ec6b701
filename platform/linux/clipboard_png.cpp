// PNG through libpng: its simplified API writes, its own API reads and
// converts every colour type and depth to 8-bit RGBA.
#include <png.h>
#include <zlib.h>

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
// into `out` at its place.
bool read_rows(Reader& r, unsigned char* out, std::size_t stride, png_uint_32 height) {
  if (setjmp(png_jmpbuf(r.png))) return false;
  png_set_expand(r.png);
  png_set_scale_16(r.png);
  png_set_gray_to_rgb(r.png);
  png_set_add_alpha(r.png, 0xff, PNG_FILLER_AFTER);
  int passes = png_set_interlace_handling(r.png);
  png_read_update_info(r.png, r.info);
  if (png_get_rowbytes(r.png, r.info) != stride) png_error(r.png, "unexpected row size");
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(r.png, out + std::size_t(y) * stride, nullptr);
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
  if (!read_rows(r, reinterpret_cast<unsigned char*>(out.rgba.data()), std::size_t(w) * 4, h)) r.failed();
  return out;
}

namespace {

std::uint32_t be32(const unsigned char* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

constexpr std::uint32_t chunk_type(const char (&t)[5]) {
  return std::uint32_t(std::uint8_t(t[0])) << 24 | std::uint32_t(std::uint8_t(t[1])) << 16 |
         std::uint32_t(std::uint8_t(t[2])) << 8 | std::uint8_t(t[3]);
}

// The bytes of the filtered rows, a filter byte before each row of each
// pass.
std::uint64_t filtered_size(png_uint_32 w, png_uint_32 h, int channels, int depth, bool interlaced) {
  auto rows = [&](std::uint64_t pw, std::uint64_t ph) -> std::uint64_t {
    if (pw == 0 || ph == 0) return 0;
    return ph * (1 + (pw * std::uint64_t(channels) * std::uint64_t(depth) + 7) / 8);
  };
  if (!interlaced) return rows(w, h);
  // Adam7: each pass's first column and row, and its steps.
  static constexpr int x0[7] = {0, 4, 0, 2, 0, 1, 0}, dx[7] = {8, 8, 4, 4, 2, 2, 1};
  static constexpr int y0[7] = {0, 0, 4, 0, 2, 0, 1}, dy[7] = {8, 8, 8, 4, 4, 2, 2};
  std::uint64_t total = 0;
  for (int p = 0; p < 7; ++p) {
    std::uint64_t pw = w > std::uint32_t(x0[p]) ? (w - x0[p] + dx[p] - 1) / dx[p] : 0;
    std::uint64_t ph = h > std::uint32_t(y0[p]) ? (h - y0[p] + dy[p] - 1) / dy[p] : 0;
    total += rows(pw, ph);
  }
  return total;
}

[[noreturn]] void bad(const std::string& text) { throw std::runtime_error(text); }

// What the decoder of the rows also asks of the chunks (the ones before the
// data are the header reader's): every chunk whole and named by letters,
// the critical ones with their CRC, one header and that first, a zlib
// stream header, at least as much data as deflate can pack the rows into,
// and an IEND. As in the decoder, an ancillary chunk's broken CRC, a
// palette or an unknown critical chunk after the data and extra data are
// no refusal. Only a stream that inflates wrongly under correct CRCs gets
// past this where the decoder refuses it.
void check_chunks(std::string_view png, std::uint64_t filtered) {
  const auto* p = reinterpret_cast<const unsigned char*>(png.data());
  const std::size_t size = png.size();
  constexpr std::uint32_t IHDR = chunk_type("IHDR"), IDAT = chunk_type("IDAT"), IEND = chunk_type("IEND");
  // A deflate stream packs at most 258 bytes into a match of 2 bits.
  constexpr std::uint64_t kDeflateRatio = 1032;
  std::uint64_t idat_bytes = 0;
  bool seen_idat = false;
  unsigned char zhead[2];
  std::size_t zhave = 0;
  std::size_t at = 8;
  for (bool first = true;; first = false) {
    if (size - at < 12) bad("unexpected end of the PNG data");
    std::uint32_t length = be32(p + at);
    std::uint32_t type = be32(p + at + 4);
    if (length > 0x7fffffffu) bad("PNG unsigned integer out of range");
    for (int i = 0; i < 4; ++i) {
      unsigned char c = p[at + 4 + i];
      if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) bad("invalid chunk type");
    }
    std::string name(reinterpret_cast<const char*>(p + at + 4), 4);
    if (size - at - 12 < length) bad("unexpected end of the PNG data");
    bool critical = !(p[at + 4] & 0x20);
    if (type != IDAT && length > kMaxChunkBytes) bad(name + ": chunk data is too large");
    if (critical) {
      uLong crc = crc32(0, p + at + 4, length + 4);
      if (crc != be32(p + at + 8 + length)) bad(name + ": CRC error");
    }
    if (first != (type == IHDR)) bad(first ? "IHDR: missing" : "IHDR: out of place");
    if (type == IDAT) {
      seen_idat = true;
      idat_bytes += length;
      for (std::uint32_t i = 0; i < length && zhave < 2; ++i) zhead[zhave++] = p[at + 8 + i];
    }
    at += 12 + std::size_t(length);
    if (type == IEND) break;
  }
  if (!seen_idat) bad("Not enough image data");
  if (zhave == 2) {
    unsigned cmf = zhead[0], flg = zhead[1];
    if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || (cmf * 256 + flg) % 31 != 0 || (flg & 0x20)) {
      bad("IDAT: incorrect header check");
    }
  }
  if (filtered > 0 && (idat_bytes < 2 || (idat_bytes - 2) * kDeflateRatio + kDeflateRatio < filtered)) {
    bad("Not enough image data");
  }
}

}  // namespace

PngSize png_check(std::string_view png, std::uint64_t max_pixels) {
  Reader r(png);
  png_uint_32 w = 0, h = 0;
  if (!read_header(r, w, h)) r.failed();
  if (std::uint64_t(w) * h > max_pixels) throw std::runtime_error("image has too many pixels");
  // The header and the chunks before the data are the reader's; from there
  // the structure alone, for nobody needs the pixels.
  bool interlaced = png_get_interlace_type(r.png, r.info) != PNG_INTERLACE_NONE;
  check_chunks(png, filtered_size(w, h, png_get_channels(r.png, r.info), png_get_bit_depth(r.png, r.info), interlaced));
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

#include "j8/daemon/screen/image.hpp"

#include <csetjmp>
#include <cstdio>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>
#include <jpeglib.h>
#include <png.h>

#include "base/error/error.hpp"

namespace j8::daemon::screen {
namespace {

std::uint32_t scaled_size(std::uint32_t n, float scale) {
  double v = std::round(double(n) * double(scale));
  if (!(v >= 1)) return 1;
  if (v > double(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// Each output position's source range and normalised triangle weights; the
// kernel widens by the ratio when shrinking, so every source pixel counts.
struct Taps {
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> count;
  std::vector<float> weights;  // count[i] per output, back to back
  std::vector<std::size_t> offset;
};

Taps triangle_taps(std::uint32_t src, std::uint32_t dst) {
  Taps t;
  const double ratio = double(src) / double(dst);
  const double sratio = std::max(ratio, 1.0);
  const double support = sratio;
  t.first.resize(dst);
  t.count.resize(dst);
  t.offset.resize(dst);
  for (std::uint32_t o = 0; o < dst; ++o) {
    const double centre = (o + 0.5) * ratio;
    auto left = static_cast<std::int64_t>(std::floor(centre - support));
    left = std::clamp<std::int64_t>(left, 0, std::int64_t(src) - 1);
    auto right = static_cast<std::int64_t>(std::ceil(centre + support));
    right = std::clamp<std::int64_t>(right, left + 1, src);
    t.first[o] = static_cast<std::uint32_t>(left);
    t.offset[o] = t.weights.size();
    double sum = 0;
    for (std::int64_t i = left; i < right; ++i) {
      double w = std::max(0.0, 1.0 - std::abs((double(i) + 0.5 - centre) / sratio));
      t.weights.push_back(static_cast<float>(w));
      sum += w;
    }
    t.count[o] = static_cast<std::uint32_t>(right - left);
    if (sum > 0) {
      for (std::size_t k = t.offset[o]; k < t.weights.size(); ++k) t.weights[k] = static_cast<float>(t.weights[k] / sum);
    }
  }
  return t;
}

std::uint8_t to_byte(float v) {
  v = std::round(v);
  return static_cast<std::uint8_t>(std::clamp(v, 0.0f, 255.0f));
}

// libpng and libjpeg report failures by longjmp: nothing with a destructor
// may live in the frames they jump across.
struct PngSink {
  std::string* out;
  char message[200];
};

void png_write(png_structp png, png_bytep data, png_size_t length) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  sink->out->append(reinterpret_cast<const char*>(data), length);
}
void png_flush(png_structp) {}
void png_fail(png_structp png, png_const_charp text) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", text);
  png_longjmp(png, 1);
}
void png_warn(png_structp, png_const_charp) {}

bool write_png(const ScreenImage& image, PngSink& sink) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_fail, png_warn);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_write, png_flush);
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_ALL_FILTERS);
  png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  const std::size_t stride = std::size_t(image.width) * 4;
  for (std::uint32_t y = 0; y < image.height; ++y) {
    png_write_row(png, const_cast<png_bytep>(image.pixels.data() + y * stride));
  }
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

struct JpegFailure {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};
void jpeg_fail(j_common_ptr cinfo) {
  auto* f = reinterpret_cast<JpegFailure*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, f->message);
  std::longjmp(f->jump, 1);
}

// The encoded bytes in a buffer libjpeg allocated (freed by the caller).
bool write_jpeg(const ScreenImage& image, JpegFailure& failure, unsigned char** buffer, unsigned long* size) {
  jpeg_compress_struct cinfo{};
  cinfo.err = jpeg_std_error(&failure.mgr);
  failure.mgr.error_exit = jpeg_fail;
  if (setjmp(failure.jump)) {
    jpeg_destroy_compress(&cinfo);
    return false;
  }
  jpeg_create_compress(&cinfo);
  jpeg_mem_dest(&cinfo, buffer, size);
  cinfo.image_width = image.width;
  cinfo.image_height = image.height;
  cinfo.input_components = 4;
  cinfo.in_color_space = JCS_EXT_RGBA;  // the alpha byte is skipped
  jpeg_set_defaults(&cinfo);
  jpeg_set_quality(&cinfo, 80, TRUE);
  jpeg_start_compress(&cinfo, TRUE);
  const std::size_t stride = std::size_t(image.width) * 4;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(image.pixels.data() + cinfo.next_scanline * stride);
    jpeg_write_scanlines(&cinfo, &row, 1);
  }
  jpeg_finish_compress(&cinfo);
  jpeg_destroy_compress(&cinfo);
  return true;
}

}  // namespace

std::string_view mime_type(ScreenshotFormat f) noexcept {
  return f == ScreenshotFormat::png ? "image/png" : "image/jpeg";
}

ScreenshotFormat parse_screenshot_format(const std::optional<std::string>& text) {
  if (!text) return ScreenshotFormat::jpeg;
  std::string lowered = *text;
  for (auto& c : lowered) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  if (lowered == "jpeg" || lowered == "jpg") return ScreenshotFormat::jpeg;
  if (lowered == "png") return ScreenshotFormat::png;
  throw ApiError::bad_request(fmt::format("format must be jpeg or png (got {})", lowered));
}

ScreenImage scale_screenshot(ScreenImage image, float scale) {
  if (scale >= 0.999f || image.width == 0 || image.height == 0) return image;
  const std::uint32_t w = scaled_size(image.width, scale);
  const std::uint32_t h = scaled_size(image.height, scale);
  const Taps across = triangle_taps(image.width, w);
  const Taps down = triangle_taps(image.height, h);
  // Across first, into floats of the source's height; then down to bytes.
  std::vector<float> mid(std::size_t(w) * image.height * 4);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + std::size_t(y) * image.width * 4;
    float* out = mid.data() + std::size_t(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* wt = across.weights.data() + across.offset[x];
      const std::uint8_t* p = row + std::size_t(across.first[x]) * 4;
      for (std::uint32_t k = 0; k < across.count[x]; ++k, p += 4) {
        for (int c = 0; c < 4; ++c) acc[c] += wt[k] * p[c];
      }
      for (int c = 0; c < 4; ++c) out[x * 4 + c] = acc[c];
    }
  }
  ScreenImage outimg;
  outimg.width = w;
  outimg.height = h;
  outimg.pixels.resize(std::size_t(w) * h * 4);
  const std::size_t stride = std::size_t(w) * 4;
  std::vector<float> acc(stride);
  for (std::uint32_t y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    const float* wt = down.weights.data() + down.offset[y];
    for (std::uint32_t k = 0; k < down.count[y]; ++k) {
      const float* src = mid.data() + std::size_t(down.first[y] + k) * stride;
      const float f = wt[k];
      for (std::size_t i = 0; i < stride; ++i) acc[i] += f * src[i];
    }
    std::uint8_t* dst = outimg.pixels.data() + std::size_t(y) * stride;
    for (std::size_t i = 0; i < stride; ++i) dst[i] = to_byte(acc[i]);
  }
  return outimg;
}

std::string encode_screenshot(const ScreenImage& image, ScreenshotFormat format) {
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != std::size_t(image.width) * image.height * 4) {
    throw ApiError::internal("cannot encode an empty image");
  }
  std::string out;
  if (format == ScreenshotFormat::png) {
    out.reserve(image.pixels.size() / 4);
    PngSink sink{&out, {}};
    if (!write_png(image, sink)) throw ApiError::internal(fmt::format("PNG encoder: {}", sink.message));
    return out;
  }
  JpegFailure failure{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  bool ok = write_jpeg(image, failure, &buffer, &size);
  if (ok) out.assign(reinterpret_cast<const char*>(buffer), size);
  std::free(buffer);
  if (!ok) throw ApiError::internal(fmt::format("JPEG encoder: {}", failure.message));
  return out;
}

std::string scale_text(float scale) { return fmt::format("{}", scale); }

void screenshot_reply_headers(http::Response& r, std::uint32_t width, std::uint32_t height, float scale) {
  r.headers.add("x-j8-width", std::to_string(width));
  r.headers.add("x-j8-height", std::to_string(height));
  std::string s = scale_text(scale);
  bool valid = !s.empty() && s.find_first_of("\r\n") == std::string::npos;
  if (valid) r.headers.add("x-j8-scale", s);
}

}  // namespace j8::daemon::screen

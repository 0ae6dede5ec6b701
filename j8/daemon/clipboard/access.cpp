/*
 * Reads and writes the system clipboard, and turns a caller's input into content that can be
 * written, encoded or hashed. Each clipboard call goes through with_clipboard, which opens the
 * handle when there is none and runs one operation on it under the mutex. Platform errors leave it
 * unchanged, so the public functions choose their meaning: the getters turn no_content into an
 * empty result, the change count does so for every ClipboardError, and the rest become ApiError.
 * Parsing, encoding and hashing use neither lock nor handle.
 */
#include "j8/daemon/clipboard/access.hpp"

#include <fmt/format.h>

#include <functional>
#include <mutex>

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"

namespace j8::daemon::clipboard {

namespace {

struct Handle {
  // Guards both fields below. It is not recursive, so neither the opener nor an operation may call
  // back into with_clipboard.
  std::mutex mu;
  std::unique_ptr<platform::Clipboard> clip;
  std::function<std::unique_ptr<platform::Clipboard>()> open = [] { return platform::open_clipboard(); };
};

Handle& handle() {
  static Handle h;
  return h;
}

// Runs fn with the open handle under the clipboard lock. An "other" failure
// drops the handle, so the next call opens a fresh one.
template <class F>
auto with_clipboard(F fn) {
  Handle& h = handle();
  std::lock_guard lock(h.mu);
  try {
    // The handle is null on the first call, after an "other" failure and after the opener is
    // replaced. If opening throws, it stays null and the next call tries again.
    if (!h.clip) h.clip = h.open();
    return fn(*h.clip);
  } catch (const platform::ClipboardError& e) {
    // A busy clipboard or missing content says nothing against the handle, so those kinds keep it.
    if (e.kind() == platform::ClipboardFailure::other) h.clip.reset();
    throw;
  }
}

}  // namespace

void set_clipboard_opener(std::function<std::unique_ptr<platform::Clipboard>()> open) {
  Handle& h = handle();
  std::lock_guard lock(h.mu);
  // The lock has waited for any running operation, so no one still uses the handle dropped here.
  h.clip.reset();
  h.open = std::move(open);
}

ApiError clipboard_error(const platform::ClipboardError& e) {
  using F = platform::ClipboardFailure;
  switch (e.kind()) {
    case F::not_available: return ApiError::unsupported("the clipboard is not available here");
    case F::busy: return ApiError::conflict("the clipboard is busy; try again");
    case F::not_convertible: return ApiError::internal("clipboard content could not be converted");
    // The getters answer no_content themselves before they would come here.
    case F::no_content:
    case F::other: break;
  }
  return ApiError::internal(fmt::format("clipboard error: {}", e.what()));
}

std::optional<std::string> clipboard_get_text() {
  try {
    return with_clipboard([](platform::Clipboard& c) { return c.get_text(); });
  } catch (const platform::ClipboardError& e) {
    if (e.kind() == platform::ClipboardFailure::no_content) return std::nullopt;
    throw clipboard_error(e);
  }
}

std::optional<platform::RgbaImage> clipboard_get_image() {
  try {
    return with_clipboard([](platform::Clipboard& c) { return c.get_image(); });
  } catch (const platform::ClipboardError& e) {
    if (e.kind() == platform::ClipboardFailure::no_content) return std::nullopt;
    throw clipboard_error(e);
  }
}

std::optional<platform::RgbaImage> clipboard_get_image_png() {
  try {
    return with_clipboard([](platform::Clipboard& c) { return c.get_image_png(); });
  } catch (const platform::ClipboardError& e) {
    if (e.kind() == platform::ClipboardFailure::no_content) return std::nullopt;
    throw clipboard_error(e);
  }
}

std::optional<std::uint64_t> clipboard_change_count() {
  try {
    return with_clipboard([](platform::Clipboard& c) { return c.change_count(); });
  } catch (const platform::ClipboardError&) {
    return std::nullopt;
  }
}

void clipboard_set(ClipContent content) {
  try {
    with_clipboard([&](platform::Clipboard& c) {
      if (content.is_image) {
        // The operation runs at most once, so the content can be moved; a failed write has no copy
        // to retry with.
        c.set_image(std::move(content.image));
      } else {
        c.set_text(std::move(content.text));
      }
    });
  } catch (const platform::ClipboardError& e) {
    throw clipboard_error(e);
  }
}

ApiError png_error(const std::exception& decoder_error) {
  return ApiError::bad_request(fmt::format("image_png_b64 is not a valid PNG: {}", decoder_error.what()));
}

std::string encode_png(std::uint64_t width, std::uint64_t height, std::string_view rgba) {
  if (width >= (std::uint64_t(1) << 32)) throw ApiError::internal("image too wide");
  if (height >= (std::uint64_t(1) << 32)) throw ApiError::internal("image too tall");
  // Both below 2^32, so width * height * 4 cannot overflow 64 bits.
  if (width * height * 4 > rgba.size()) throw ApiError::internal("bad clipboard image data");
  try {
    // The bounds above make both narrowing casts lossless.
    return platform::png_encode_rgba(std::uint32_t(width), std::uint32_t(height), rgba);
  } catch (const std::exception& e) {
    throw ApiError::internal(e.what());
  }
}

ClipContent parse_clipboard_content(const std::optional<std::string>& text,
                                    const std::optional<std::string>& image_png_b64, std::uint64_t max_pixels,
                                    bool keep_pixels) {
  // Presence counts, not length: an empty text is still a text and is accepted.
  if (text && image_png_b64) throw ApiError::bad_request("send either text or image_png_b64, not both");
  if (text) {
    if (text->size() > kMaxCallerText) {
      throw ApiError::bad_request(fmt::format("text is too large (max {} bytes)", kMaxCallerText));
    }
    return ClipContent::of_text(*text);
  }
  if (!image_png_b64) throw ApiError::bad_request("send text or image_png_b64");
  // Limits the encoded length before decoding allocates: 33,554,440 characters give at most
  // 25,165,830 bytes.
  if (image_png_b64->size() > kMaxCallerImageB64) throw ApiError::bad_request("image is too large");
  auto bytes = crypto::base64_decode(*image_png_b64);
  if (!bytes) throw ApiError::bad_request("image_png_b64 is not valid base64: invalid characters, length or padding");
  std::string_view png(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  platform::PngSize size;
  try {
    size = platform::png_header(png);
  } catch (const std::exception& e) {
    throw png_error(e);
  }
  // The header's size is checked before any pixel memory is taken.
  if (size.width * size.height > max_pixels) throw ApiError::bad_request("image has too many pixels");
  platform::RgbaImage img;
  try {
    if (keep_pixels) {
      img = platform::png_decode_rgba(png, max_pixels);
    } else {
      platform::png_check(png, max_pixels);
      // The pixels stay empty here, so clip_content_hash on this result would cover only the size;
      // decode them first.
      img.width = size.width;
      img.height = size.height;
    }
  } catch (const std::exception& e) {
    throw png_error(e);
  }
  // Set after decoding, which replaces the whole image. This copies the caller's bytes, as the
  // view ends with this function.
  img.png.assign(png);
  return ClipContent::of_image(std::move(img));
}

std::string clip_content_hash(const ClipContent& c) {
  crypto::Blake3Hasher h;
  auto feed = [&](const void* p, std::size_t n) {
    h.update(crypto::ByteView(static_cast<const std::uint8_t*>(p), n));
  };
  if (c.is_image) {
    // The kind byte keeps a text from hashing like an image with the same bytes.
    feed("i", 1);
    std::uint8_t le[16];
    for (int i = 0; i < 8; ++i) {
      // Shifts fix the byte order on any host: width 258 starts with bytes 2, 1. Hashing the size
      // separates 2x3 from 3x2 images, both 24 bytes of pixels.
      le[i] = std::uint8_t(c.image.width >> (8 * i));
      le[8 + i] = std::uint8_t(c.image.height >> (8 * i));
    }
    feed(le, 16);
    feed(c.image.rgba.data(), c.image.rgba.size());
  } else {
    feed("t", 1);
    feed(c.text.data(), c.text.size());
  }
  auto d = h.finalize();
  // Keeps the first 16 bytes of the digest, two hex digits each.
  return crypto::hex_encode(d).substr(0, 32);
}

}  // namespace j8::daemon::clipboard

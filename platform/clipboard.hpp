// This machine's clipboard: read text, read an image as 8-bit RGBA, write
// either, with failures that tell apart what the caller may do about them.
// Also the PNG codec the clipboard's image form needs. Every call blocks.
// One Clipboard may be used from several threads, one call at a time (the
// caller keeps it behind its own lock).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace j8::platform {

enum class ClipboardFailure : std::uint8_t {
  no_content,       // nothing of the asked kind
  not_available,    // no clipboard on this system (no display)
  busy,             // another program holds it and does not answer
  not_convertible,  // content that cannot be turned into the asked kind
  other,            // anything else; the handle should be dropped
};

class ClipboardError : public std::runtime_error {
 public:
  ClipboardError(ClipboardFailure kind, const std::string& text) : std::runtime_error(text), kind_(kind) {}
  ClipboardFailure kind() const noexcept { return kind_; }

 private:
  ClipboardFailure kind_;
};

struct RgbaImage {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
  std::string rgba;  // width * height * 4 bytes, rows top to bottom
  // The same picture as PNG, when it came as one (read from the clipboard)
  // or the caller has it already (written): spares an encoding. An image
  // written with its PNG alone (rgba empty) reads back with its pixels.
  std::string png;
};

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Throw ClipboardError; no_content when the clipboard holds nothing of
  // that kind.
  virtual std::string get_text() = 0;
  virtual RgbaImage get_image() = 0;
  // The image as PNG with its size, without its pixels (rgba left empty):
  // only the header of a PNG another program holds is read.
  virtual RgbaImage get_image_png() = 0;
  virtual void set_text(std::string text) = 0;
  virtual void set_image(RgbaImage image) = 0;
  // A count that moves whenever the content may have changed (on X11: the
  // selection changed owners, which every copy does), so an unchanged
  // clipboard is told without reading it. Nothing when the platform
  // cannot tell; then only a read tells.
  virtual std::optional<std::uint64_t> change_count() { return std::nullopt; }
};

// The X11 clipboard of $DISPLAY. Throws ClipboardError not_available when
// there is no display to talk to. The handle owns the CLIPBOARD selection
// from a hidden window served by a thread of its own, so what it wrote
// stays pasteable while the handle lives.
std::unique_ptr<Clipboard> open_clipboard();

// How long a read waits for the clipboard's owner to hand its content over.
inline constexpr int kClipboardReadTimeoutMs = 3000;

// PNG. Header reading never allocates for pixels: callers check the size
// before decoding. Failures throw std::runtime_error with the codec's text.
struct PngSize {
  std::uint64_t width = 0;
  std::uint64_t height = 0;
};
PngSize png_header(std::string_view png);
// Any colour type and depth, as 8-bit RGBA. `max_pixels` is checked against
// the header before any pixel memory is taken.
RgbaImage png_decode_rgba(std::string_view png, std::uint64_t max_pixels);
// Whether the PNG is whole and well formed, and its size, without
// inflating its pixels: the header as png_decode_rgba reads it, then every
// chunk's structure, the critical chunks' CRCs and the data's bounds. A
// deflate stream broken under correct CRCs shows only when decoded.
PngSize png_check(std::string_view png, std::uint64_t max_pixels);
// An 8-bit RGBA PNG of exactly that size; rgba must hold width*height*4 bytes.
std::string png_encode_rgba(std::uint32_t width, std::uint32_t height, std::string_view rgba);

}  // namespace j8::platform

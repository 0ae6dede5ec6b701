#include "j8/daemon/clipboard/sync_messages.hpp"

#include "base/crypto/blake3.hpp"
#include "base/crypto/encoding.hpp"

namespace j8::daemon::clipboard {

boost::json::object clip_limits_message() {
  boost::json::object o;
  o["max_text_bytes"] = kSyncMaxText;
  o["max_image_png_bytes"] = kSyncMaxPng;
  o["max_image_pixels"] = kSyncMaxPixels;
  return o;
}

std::string clip_wire_hash(std::string_view bytes) {
  auto d = crypto::blake3(crypto::as_bytes(bytes));
  return crypto::hex_encode(d).substr(0, 32);
}

std::variant<EncodedClip, NotSent> encode_clip_message(const ClipContent& c, std::string_view origin,
                                                       std::string_view id, std::size_t max_text_bytes,
                                                       std::size_t max_png_bytes, bool images) {
  EncodedClip out;
  auto head = [&](std::string_view kind) {
    out.message["type"] = "clip";
    out.message["id"] = id;
    out.message["origin"] = origin;
    out.message["hash"] = out.hash;
    out.message["kind"] = kind;
  };
  if (!c.is_image) {
    if (c.text.size() > max_text_bytes) return NotSent{"text", "too_large", c.text.size()};
    out.hash = clip_wire_hash(c.text);
    head("text");
    out.message["text"] = c.text;
    return out;
  }
  const std::uint64_t rgba = c.image.rgba.size();
  if (!images) return NotSent{"image", "unsupported_format", rgba};
  if (c.image.width * c.image.height > kSyncMaxPixels) return NotSent{"image", "too_large", rgba};
  std::string png;
  try {
    png = !c.image.png.empty() ? c.image.png : encode_png(c.image.width, c.image.height, c.image.rgba);
  } catch (const ApiError&) {
    return NotSent{"image", "unsupported_format", rgba};
  }
  if (png.size() > max_png_bytes) return NotSent{"image", "too_large", png.size()};
  out.hash = clip_wire_hash(png);
  head("image");
  out.message["png_b64"] = crypto::base64_encode(crypto::as_bytes(png));
  out.message["width"] = c.image.width;
  out.message["height"] = c.image.height;
  return out;
}

std::variant<DecodedClip, std::string> decode_clip_message(const boost::json::object& m, std::size_t max_text_bytes,
                                                           bool images) {
  DecodedClip out;
  if (const auto* h = m.if_contains("hash"); h && h->is_string()) out.hash = std::string(h->as_string());
  const auto* kind = m.if_contains("kind");
  std::string_view k = kind && kind->is_string() ? std::string_view(kind->as_string()) : std::string_view();
  if (k == "text") {
    const auto* t = m.if_contains("text");
    if (!t || !t->is_string()) return std::string("invalid");
    if (t->as_string().size() > max_text_bytes) return std::string("too_large");
    out.content = ClipContent::of_text(std::string(t->as_string()));
    // A hash that does not name the content would make the other side's
    // duplicate check drop content it never saw.
    if (out.hash != clip_wire_hash(out.content.text)) return std::string("invalid");
    return out;
  }
  if (k == "image") {
    if (!images) return std::string("invalid");
    const auto* b = m.if_contains("png_b64");
    if (!b || !b->is_string()) return std::string("invalid");
    if (b->as_string().size() > kSyncMaxPngB64) return std::string("too_large");
    try {
      out.content = parse_clipboard_content(std::nullopt, std::string(b->as_string()), kSyncMaxPixels);
    } catch (const ApiError&) {
      return std::string("invalid");
    }
    if (out.hash != clip_wire_hash(out.content.image.png)) return std::string("invalid");
    return out;
  }
  return std::string("invalid");
}

boost::json::object encode_clip_ack(std::string_view id, bool applied, std::optional<std::string_view> reason) {
  boost::json::object o;
  o["type"] = "ack";
  o["id"] = id;
  o["applied"] = applied;
  if (reason) o["reason"] = *reason;
  return o;
}

}  // namespace j8::daemon::clipboard

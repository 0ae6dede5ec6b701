// A peer's clipboard-sync clip on arbitrary bytes: the first byte says
// whether images are on, whether the rest is a whole message or the Base64
// of a PNG alone, and whether that PNG is also checked as a caller's; the
// decoders must refuse, never crash or allocate past the pixel limit, and
// the check without pixels refuses nothing the decoder takes.
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/json.hpp>

#include "base/crypto/encoding.hpp"
#include "j8/daemon/clipboard/sync_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  namespace c = j8::daemon::clipboard;
  const bool images = data[0] & 1;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  boost::json::object message;
  if (data[0] & 2) {
    std::string b64 = j8::crypto::base64_encode(j8::crypto::as_bytes(rest));
    message["type"] = "clip";
    message["kind"] = "image";
    message["png_b64"] = b64;
    message["hash"] = c::clip_wire_hash(rest);
  } else {
    boost::system::error_code ec;
    boost::json::value v = boost::json::parse(rest, ec);
    if (ec || !v.is_object()) return 0;
    message = v.as_object();
  }
  if (data[0] & 4) {
    // A caller's PNG as the clipboard API checks it, without its pixels:
    // what that check refuses, the decoder refuses too.
    const std::string b64 = j8::crypto::base64_encode(j8::crypto::as_bytes(rest));
    bool refused = false;
    try {
      auto checked = c::parse_clipboard_content(std::nullopt, b64, c::kSyncMaxPixels, false);
      if (checked.image.width * checked.image.height > c::kSyncMaxPixels || !checked.image.rgba.empty()) __builtin_trap();
    } catch (const j8::ApiError&) {
      refused = true;
    }
    if (refused) {
      try {
        c::parse_clipboard_content(std::nullopt, b64, c::kSyncMaxPixels, true);
        __builtin_trap();
      } catch (const j8::ApiError&) {
      }
    }
  }
  auto out = c::decode_clip_message(message, c::kSyncMaxText, images);
  if (auto* d = std::get_if<c::DecodedClip>(&out)) {
    if (d->content.is_image) {
      const auto& img = d->content.image;
      if (img.width * img.height > c::kSyncMaxPixels || img.rgba.size() != img.width * img.height * 4) __builtin_trap();
    } else if (d->content.text.size() > c::kSyncMaxText) {
      __builtin_trap();
    }
  }
  return 0;
}

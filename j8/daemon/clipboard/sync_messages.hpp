// The clipboard-sync messages both ends speak: one JSON object per text
// message, named by its "type". The clip encoder and decoder, the hello's
// limits and the ack.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/json/object.hpp>

#include "j8/daemon/clipboard/access.hpp"

namespace j8::daemon::clipboard {

inline constexpr std::size_t kSyncMaxText = 1'048'576;
inline constexpr std::size_t kSyncMaxPng = 8'388'608;
inline constexpr std::uint64_t kSyncMaxPixels = 16'000'000;
// The Base64 length of 8 MiB, and 4 to spare.
inline constexpr std::size_t kSyncMaxPngB64 = 11'184'816;

// {"max_text_bytes", "max_image_png_bytes", "max_image_pixels"}.
boost::json::object clip_limits_message();

// First 32 hex digits of the BLAKE3 of what a clip carries (text or PNG).
std::string clip_wire_hash(std::string_view bytes);

struct NotSent {
  std::string kind;    // "text" or "image"
  std::string reason;  // "too_large" or "unsupported_format"
  std::uint64_t bytes = 0;
};
struct EncodedClip {
  std::string hash;
  boost::json::object message;
};
std::variant<EncodedClip, NotSent> encode_clip_message(const ClipContent& content, std::string_view origin,
                                                       std::string_view id, std::size_t max_text_bytes,
                                                       std::size_t max_png_bytes, bool images);

struct DecodedClip {
  std::string hash;
  ClipContent content;
};
// The content of a received clip, or the refusal's reason ("invalid" or
// "too_large"). An image's header size is checked against the sync limit
// before it is decoded, and the hash must name what the clip carries.
std::variant<DecodedClip, std::string> decode_clip_message(const boost::json::object& message,
                                                           std::size_t max_text_bytes, bool images);

boost::json::object encode_clip_ack(std::string_view id, bool applied, std::optional<std::string_view> reason);

}  // namespace j8::daemon::clipboard

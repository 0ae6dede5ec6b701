// Screenshot pictures: the format a caller asks for, the linear (triangle)
// resize, and the PNG and JPEG encoders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/http/message.hpp"
#include "platform/screen.hpp"

namespace j8::daemon::screen {

using platform::ScreenImage;

enum class ScreenshotFormat { jpeg, png };
std::string_view mime_type(ScreenshotFormat f) noexcept;

// Absent: JPEG. Lowered to ASCII lower case: "jpeg"/"jpg", "png"; anything
// else throws bad_request "format must be jpeg or png (got <lowered>)".
ScreenshotFormat parse_screenshot_format(const std::optional<std::string>& text);

// The image unchanged at 0.999 or more; else round(w*scale) by
// round(h*scale), each at least 1, with a triangle filter.
ScreenImage scale_screenshot(ScreenImage image, float scale);

// PNG: RGBA, fast compression, adaptive filters. JPEG: RGB at quality 80.
// Throws ApiError internal with the encoder's text.
std::string encode_screenshot(const ScreenImage& image, ScreenshotFormat format);

// The shortest text that reads back as the same float: 1.0 is "1".
std::string scale_text(float scale);

// x-j8-width, x-j8-height, x-j8-scale, in this order.
void screenshot_reply_headers(http::Response& r, std::uint32_t width, std::uint32_t height, float scale);

}  // namespace j8::daemon::screen

// Labelled screenshots: GET /v1/screenshot with labeled=true. The picture
// and the window's elements are read at the same time; each usable element
// gets a numbered mark, and the numbers are those of the element snapshot
// that the same request leaves for the caller's session, so an input
// action can name what the agent read off the picture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"
#include "j8/daemon/road/caller.hpp"
#include "j8/daemon/screen/image.hpp"

namespace j8::daemon::screen {

class ComputerHelper;

struct LabelRequest {
  float scale = 1.0f;
  ScreenshotFormat format = ScreenshotFormat::jpeg;
  std::optional<std::uint32_t> display;
  std::optional<std::uint32_t> window;
  std::optional<std::string> agent;
};

// The reply: the marked picture with x-j8-elements (Base64 of the compact
// JSON list of marked elements) and x-j8-window.
boost::asio::awaitable<j8::http::Response> labelled_screenshot(std::shared_ptr<ComputerHelper> computer,
                                                               state::Caller caller, LabelRequest request);

}  // namespace j8::daemon::screen

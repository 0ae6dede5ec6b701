// GET /v1/displays, GET /v1/screenshot, GET /v1/windows and POST
// /v1/captures. The screen work runs as bounded jobs (capture.hpp); the
// handlers keep nothing between requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"
#include "base/records/capture_meta.hpp"
#include "base/records/route_queries.hpp"
#include "j8/daemon/road/caller.hpp"

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::screen {

class ComputerHelper;

// The body of POST /v1/captures (also read in its array form).
struct CaptureCreateBody {
  std::optional<std::uint32_t> display;
  std::optional<std::uint32_t> window;
  std::optional<float> scale;
  std::optional<std::string> format;
  std::optional<std::string> note;
};

struct ScreenServices {
  // The captures folder's store; the capture route answers unavailable
  // without one.
  std::shared_ptr<records::CaptureStore> captures;
  // Whether a computer-use helper was found; labelled screenshots need it.
  bool has_helper = false;
  // The computer-use state that labelled screenshots read windows through.
  std::shared_ptr<ComputerHelper> computer;
};

inline constexpr std::size_t kMaxListedWindows = 500;
inline constexpr std::size_t kMaxCaptureNote = 500;

boost::asio::awaitable<j8::http::Response> displays_handler();
boost::asio::awaitable<j8::http::Response> windows_handler();
boost::asio::awaitable<j8::http::Response> screenshot_handler(std::shared_ptr<const ScreenServices> s, state::Caller caller,
                                                          records::ScreenshotQuery q);
boost::asio::awaitable<j8::http::Response> create_capture_handler(std::shared_ptr<const ScreenServices> s,
                                                              state::Caller caller, CaptureCreateBody body);

// RFC 3339 in UTC with milliseconds and "Z".
std::string rfc3339_millis(std::chrono::system_clock::time_point now);

void bind_screen_routes(http::Router& router, std::shared_ptr<const ScreenServices> services);

}  // namespace j8::daemon::screen

template <>
struct j8::json::Record<j8::daemon::screen::CaptureCreateBody> {
  using T = j8::daemon::screen::CaptureCreateBody;
  static constexpr std::string_view name = "CreateBody";
  static constexpr auto members =
      std::make_tuple(field("display", &T::display, defaulted), field("window", &T::window, defaulted),
                      field("scale", &T::scale, defaulted), field("format", &T::format, defaulted),
                      field("note", &T::note, defaulted));
};

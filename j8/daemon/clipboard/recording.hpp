// Screen recording: ffmpeg records the screen into a new capture, one
// recording at a time; the kill switch stops it at once.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/record.hpp"
#include "base/records/display.hpp"
#include "j8/daemon/clipboard/services.hpp"

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::clipboard {

inline constexpr std::uint32_t kMaxRecordSeconds = 120;

struct RecordBody {
  std::uint32_t seconds = 0;
  std::optional<std::uint32_t> display;
};

struct RecorderCommand {
  std::string program;
  std::vector<std::string> args;
  std::string mime;
};

// The recorder's command line for the system `os` ("linux", "windows",
// "macos"). Throws ApiError.
RecorderCommand recorder_command(std::string_view os, std::uint32_t seconds,
                                 const std::optional<records::DisplayInfo>& display, const std::filesystem::path& out,
                                 std::string_view x_display, bool libx264);

// The first regular file `name` (not a link) in the folders of `path`, then
// /usr/local/bin and /usr/bin; only folders owned by root that nobody else
// may write count, so the program found is the program run.
std::optional<std::filesystem::path> find_on_path(std::string_view name, std::string_view path);

void bind_record_route(http::Router& router, std::shared_ptr<ClipboardServices> services);

}  // namespace j8::daemon::clipboard

template <>
struct j8::json::Record<j8::daemon::clipboard::RecordBody> {
  using T = j8::daemon::clipboard::RecordBody;
  static constexpr std::string_view name = "RecordBody";
  static constexpr auto members = std::make_tuple(field("seconds", &T::seconds), field("display", &T::display));
};

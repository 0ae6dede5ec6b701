// `j8 stream`: watching a device's desktop, the viewer's pairing with its
// streaming host, its paired clients and displays, and the host secret.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

#include "j8/cli/groups/stream.hpp"

namespace j8::commands {

boost::asio::awaitable<void> stream_command(j8::cli::StreamCmd cmd);
void stream_host_secret_command(const j8::cli::HostSecretArgs& args);

struct StreamQuality {
  std::string flag;  // "--720", "--1080", "--1440", "--4K"
  std::uint32_t fps = 0;
  std::uint32_t width = 0, height = 0;
};
StreamQuality parse_stream_quality(std::string_view text);
std::vector<std::string> stream_viewer_args(std::string_view host, std::string_view app, std::string_view quality,
                                            std::string_view label, const std::filesystem::path& config);
// J8_STREAM_VIEW, then the folders beside j8, ~/.local, and PATH.
std::filesystem::path locate_stream_viewer();
std::filesystem::path stream_view_config_dir();
std::string random_token_text();
std::string random_pin();  // four digits, leading zeros kept
// By stream_id, then decimal id, then name (ASCII case folded); the query
// trimmed, empty finds nothing.
const boost::json::value* find_display(const boost::json::array& displays, std::string_view query);

}  // namespace j8::commands

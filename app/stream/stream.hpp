// The stream viewer `j8-stream-view`: where it is looked for, its sessions
// (one process each, in the streams table by pid) and their control socket,
// a Unix socket the viewer serves in the app's private folder.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/core/command.hpp"

namespace j8::app::stream {

struct State;

// The stream host's port that tells it is up and ready for a viewer.
inline constexpr std::uint16_t kStreamPort = 47989;
inline constexpr std::string_view kViewerName = "j8-stream-view";
inline constexpr std::string_view kNotInstalled = "The stream viewer is not part of this build yet.";

std::vector<std::filesystem::path> viewer_candidates(const State& s);
std::optional<std::filesystem::path> find_stream_viewer(const State& s);
// The viewer's configuration folder, made private; "io: ..." when it cannot.
std::filesystem::path viewer_config_dir(const State& s);
boost::json::value stream_env(const State& s);
// What `j8_remote --self-check` prints: the viewer search and the `j8`
// program, members in the order of their names.
boost::json::value self_check_report(const State& s);
// The found viewer, or "not_installed: ...".
std::filesystem::path viewer_program(const State& s);

bool valid_display_id(std::string_view text);
// The viewer's label: name (or device) with only [A-Za-z0-9 -._], at most 40.
std::string viewer_label(const std::optional<std::string>& name, const std::string& device);
// The compact control line of stream_command; throws the bad_request texts.
std::string stream_command_line(const boost::json::value& command);

boost::asio::awaitable<boost::json::value> stream_start(std::shared_ptr<State> s, const Call& call);
bool stream_stop(const std::shared_ptr<State>& s, std::uint32_t pid);
// Ends every viewer's process group (the app's exit clean-up).
void end_viewers(State& s);

}  // namespace j8::app::stream

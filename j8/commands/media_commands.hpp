// The clipboard and capture commands: `j8 clip-sync`, `j8 captures`.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "j8/cli/cli.hpp"

namespace j8::commands {

boost::asio::awaitable<void> clip_sync_command(j8::cli::ClipSyncArgs args);
// The port of an address "http://127.0.0.1:<port>[/|?...]" (an unsigned
// 16-bit number, a leading "+" allowed); none for any other address.
std::optional<std::uint16_t> loopback_port(std::string_view url);
boost::asio::awaitable<void> captures_command(j8::cli::CapturesArgs args);
boost::asio::awaitable<void> voice_command(j8::cli::VoiceArgs args);
boost::asio::awaitable<void> voice_analyze_command(j8::cli::root::VoiceAnalyze args);
// Whether a failed attempt of a reconnecting command is worth another: any
// failure but a refusal other than 408, 429 and 5xx.
bool is_retryable_error(std::exception_ptr e);
// One line on standard error, flushed at once (a long-running command's
// messages show while it runs).
void err_line(std::string_view s);

}  // namespace j8::commands

// The clipboard and capture commands: `j8 clip-sync`, `j8 captures`.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "j8/cli/cli.hpp"

namespace j8::commands {

boost::asio::awaitable<void> clip_sync_command(j8::cli::ClipSyncArgs args);
boost::asio::awaitable<void> captures_command(j8::cli::CapturesArgs args);

}  // namespace j8::commands

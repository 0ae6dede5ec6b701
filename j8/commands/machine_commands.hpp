// The commands that act on a machine as a whole: awake, wake.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "j8/cli/cli.hpp"

namespace j8::commands {

boost::asio::awaitable<void> awake_command(j8::cli::AwakeArgs args);
boost::asio::awaitable<void> wake_command(j8::cli::WakeArgs args);

}  // namespace j8::commands

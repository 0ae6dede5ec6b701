// The `daemon` command's entry for the command dispatch.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "j8/cli/cli.hpp"

namespace j8::daemon::core {

boost::asio::awaitable<void> daemon_command(j8::cli::CliCommand::Daemon args);

}  // namespace j8::daemon::core

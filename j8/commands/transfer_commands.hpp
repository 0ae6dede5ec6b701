// The file commands: `j8 cp` and the `j8 fs` workspace commands.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "j8/cli/cli.hpp"
#include "j8/copy/progress.hpp"

namespace j8::commands {

boost::asio::awaitable<void> cp_command(j8::cli::CpArgs args);
boost::asio::awaitable<void> fs_command(std::unique_ptr<j8::cli::FsArgs> args);

// Pure pieces, exposed for tests.
copy::CopySettings cp_settings(const j8::cli::CpArgs& args, bool stderr_is_terminal);
std::string cp_summary(const boost::json::object& report);

}  // namespace j8::commands

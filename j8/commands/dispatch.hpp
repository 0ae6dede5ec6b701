// Command dispatch: hands the one parsed command, with its record, to its
// handler. The handler owns the record from then on.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "j8/cli/cli.hpp"

namespace j8::commands {

// Runs the command's handler; its failure (a j8::Error with causes) is the
// failure of the command, passed on unchanged.
boost::asio::awaitable<void> dispatch(j8::cli::Cli cli);

// Thrown by a command that ends with a status other than 0 after saying
// why on standard output; main exits with it and prints nothing more.
struct CommandExit {
  int code = 1;
};

// "`j8 <command>` is not available in this build yet": the failure of every
// command whose subsystem is not part of this build.
std::string not_available_text(std::string_view command);

}  // namespace j8::commands

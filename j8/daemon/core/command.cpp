#include "j8/daemon/core/command.hpp"

#include "j8/daemon/core/run.hpp"

namespace j8::daemon::core {

boost::asio::awaitable<void> daemon_command(j8::cli::CliCommand::Daemon args) {
  co_await run_daemon(args.connect_only);
}

}  // namespace j8::daemon::core

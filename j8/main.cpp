// Process entry of j8: parses the command line, builds the runtime, runs
// cli_main on it, and turns its result into the failure report and the exit
// status.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include "base/async/runtime.hpp"
#include "base/crypto/openssl_exit.hpp"
#include "base/error/error.hpp"
#include "base/fs/data_dir.hpp"
#include "base/fs/fd.hpp"
#include "base/log/init.hpp"
#include "base/process/own_program.hpp"
#include "j8/cli/cli.hpp"
#include "j8/commands/dispatch.hpp"
#include "j8/commands/machine_commands.hpp"

namespace {

// Only the daemon logs to a file: --log-file, else --log-default's j8d.log in
// the data directory (silently none when that cannot be had).
std::optional<std::filesystem::path> log_file_for(const j8::cli::Cli& cli) {
  const auto* daemon = std::get_if<j8::cli::CliCommand::Daemon>(&cli.command.value);
  if (!daemon) return std::nullopt;
  if (daemon->log_file) return daemon->log_file;
  if (daemon->log_default) {
    try {
      return j8::fs::ensure_data_dir() / "j8d.log";
    } catch (...) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

boost::asio::awaitable<void> cli_main(j8::cli::Cli cli) {
  j8::log::init_logging(log_file_for(cli));
  co_await j8::commands::dispatch(std::move(cli));
}

}  // namespace

int main(int argc, char** argv) {
  // A closed reader (a pipe, a peer) must show up as a write error, not end us.
  std::signal(SIGPIPE, SIG_IGN);
  // Parse first: --version, --help and usage errors need no runtime.
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = j8::cli::parse_cli(args);
  if (auto* out = std::get_if<j8::cli::CliOutput>(&parsed)) {
    (void)j8::fs::write_all(out->stream == j8::cli::CliOutput::Stream::Stdout ? 1 : 2, out->text);
    // Standard output stays the version alone: programs read it.
    if (out->text == "j8 " + std::string(j8::cli::kVersion) + "\n") {
      if (auto note = j8::commands::version_note()) (void)j8::fs::write_all(2, *note + "\n");
    }
    // Everything went out through write(2) and nothing was started: the
    // static objects' destructors (a few percent of a `j8 --version`) would
    // only give back memory the exit frees anyway.
    std::_Exit(out->exit_code);
  }

  j8::crypto::keep_openssl_through_exit();
  // Read before anything can rename a new build over this program's file;
  // the answers above never ask for it (reading it is a few percent of them).
  try {
    (void)j8::process::own_program();
  } catch (...) {
  }

  // Its workers start only when a command first spawns work on them.
  std::optional<j8::async::Runtime> runtime;
  try {
    runtime.emplace();
  } catch (const std::exception& e) {
    (void)j8::fs::write_all(2, "fatal: " + j8::error_chain(e) + "\n");
    return 101;
  }

  std::exception_ptr failure;
  std::optional<int> status;
  try {
    runtime->block_on(cli_main(std::move(std::get<j8::cli::Cli>(parsed))));
  } catch (const j8::commands::CommandExit& e) {
    status = e.code;
  } catch (...) {
    failure = std::current_exception();
  }
  // Pending tasks are dropped; running blocking work is waited for.
  runtime.reset();

  if (status) return *status;
  if (!failure) return 0;
  (void)j8::fs::write_all(2, j8::failure_report(j8::error_messages(failure)));
  return 1;
}

// Every command reaches its handler; commands not in this build fail with
// their own name in the message.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "base/error/error.hpp"
#include "j8/commands/dispatch.hpp"

namespace j8::commands {
namespace {

std::exception_ptr run(j8::cli::Cli cli) {
  boost::asio::io_context io;
  std::exception_ptr result;
  bool done = false;
  boost::asio::co_spawn(io, dispatch(std::move(cli)), [&](std::exception_ptr e) {
    result = e;
    done = true;
  });
  io.run();
  EXPECT_TRUE(done);
  return result;
}

// Commands whose handlers have landed talk to daemons and Tailscale; their
// own tests cover them.
bool landed(std::string_view name) {
  for (std::string_view n : {"daemon", "devices", "approvals", "kill", "join", "trust", "policy", "audit", "cursor-color",
                             "cp", "fs", "connect", "direct", "account", "approver", "accounts", "exec", "clip-sync",
                             "captures", "awake", "wake", "service", "install", "doctor", "permissions", "uninstall",
                             "release", "update", "mcp", "selftest", "voice", "voice-analyze", "stream"})
    if (n == name) return true;
  return false;
}

TEST(Dispatch, EveryCommandReachesItsHandler) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> lines = {
      {{"j8", "voice-analyze", "/nonexistent/a.wav"}, "reading /nonexistent/a.wav: No such file or directory"},
      {{"j8", "voice", "desk", "--frame-ms", "15"}, "--frame-ms must be 10 or 20"},
      {{"j8", "voice", "desk", "--mode", "duplex", "--sink", "Null"},
       "unknown sink \"Null\"; use default, null or file:<wav>"},
  };
  for (const auto& [argv, error] : lines) {
    auto parsed = j8::cli::parse_cli(argv);
    ASSERT_TRUE(std::holds_alternative<j8::cli::Cli>(parsed)) << std::get<j8::cli::CliOutput>(parsed).text;
    std::exception_ptr e = run(std::move(std::get<j8::cli::Cli>(parsed)));
    ASSERT_TRUE(e);
    EXPECT_EQ(j8::error_chain(e), error) << argv[1];
  }
}

// Each variant, built directly, lands on the row of its own command.
template <std::size_t... I>
void check_rows(std::index_sequence<I...>) {
  (
      [] {
        j8::cli::Cli cli;
        cli.command.value.template emplace<I>();
        std::string name(j8::cli::command_names()[I]);
        if (landed(name)) return;
        EXPECT_EQ(j8::error_chain(run(std::move(cli))), not_available_text(name));
      }(),
      ...);
}

TEST(Dispatch, TableRowsFollowTheCommandOrder) {
  check_rows(std::make_index_sequence<std::variant_size_v<j8::cli::CliCommand::Variant>>{});
}

}  // namespace
}  // namespace j8::commands

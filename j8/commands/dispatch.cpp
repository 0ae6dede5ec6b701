// The command table: one row per CliCommand variant, in order. A subsystem
// that lands replaces its row's handler with its own entry point.
#include "j8/commands/dispatch.hpp"

#include <optional>
#include <tuple>
#include <utility>

#include "base/error/error.hpp"
#include "j8/daemon/core/run.hpp"
#include "j8/commands/connect_commands.hpp"
#include "j8/commands/exec.hpp"
#include "j8/commands/peer_devices.hpp"
#include "j8/commands/media_commands.hpp"
#include "j8/commands/machine_commands.hpp"
#include "j8/commands/account_commands.hpp"
#include "j8/commands/security_commands.hpp"
#include "j8/commands/stream_commands.hpp"
#include "j8/commands/transfer_commands.hpp"
#include "j8/mcp/server.hpp"

namespace j8::commands {

namespace {

using j8::cli::CliCommand;
template <std::size_t I>
using Record = std::variant_alternative_t<I, CliCommand::Variant>;
template <std::size_t I>
using Handler = boost::asio::awaitable<void> (*)(Record<I>);

boost::asio::awaitable<void> daemon_command(CliCommand::Daemon args) {
  co_await j8::daemon::core::run_daemon(args.connect_only, client_peer_devices());
}

boost::asio::awaitable<void> accounts_entry(std::unique_ptr<j8::cli::AccountsArgs> args) {
  auto running = accounts_command(std::move(*args));
  co_await std::move(running);
}

template <std::size_t I>
boost::asio::awaitable<void> not_available(Record<I>) {
  throw j8::Error(not_available_text(j8::cli::command_names()[I]));
  co_return;
}

// clang-format off
const auto kHandlers = std::tuple{
    Handler<0>{&daemon_command},    // daemon
    Handler<1>{&devices_command},   // devices
    Handler<2>{&j8::mcp::mcp_command},  // mcp
    Handler<3>{&approvals_command}, // approvals
    Handler<4>{&kill_command},      // kill
    Handler<5>{&join_command},      // join
    Handler<6>{&trust_command},     // trust
    Handler<7>{&policy_command},    // policy
    Handler<8>{&audit_command},     // audit
    Handler<9>{&connect_command},     // connect
    Handler<10>{&account_command},    // account
    Handler<11>{&direct_command},     // direct
    Handler<12>{&accounts_entry},    // accounts
    Handler<13>{&fs_command},        // fs
    Handler<14>{&exec_command},      // exec
    Handler<15>{&clip_sync_command},  // clip-sync
    Handler<16>{&voice_command},     // voice
    Handler<17>{&voice_analyze_command},  // voice-analyze
    Handler<18>{&service_command},   // service
    Handler<19>{&uninstall_command}, // uninstall
    Handler<20>{&install_command},   // install
    Handler<21>{&doctor_command},    // doctor
    Handler<22>{&permissions_command}, // permissions
    Handler<23>{&awake_command},     // awake
    Handler<24>{&wake_command},      // wake
    Handler<25>{&stream_command},    // stream
    Handler<26>{&selftest_command},  // selftest
    Handler<27>{&update_command},    // update
    Handler<28>{&cursor_color_command}, // cursor-color
    Handler<29>{&captures_command},  // captures
    Handler<30>{&cp_command},        // cp
    Handler<31>{&approver_command},  // approver
    Handler<32>{&release_command},   // release
};
// clang-format on
static_assert(std::tuple_size_v<decltype(kHandlers)> == std::variant_size_v<CliCommand::Variant>);

template <std::size_t... I>
boost::asio::awaitable<void> start(CliCommand::Variant& v, std::index_sequence<I...>) {
  std::optional<boost::asio::awaitable<void>> task;
  (
      [&] {
        if (v.index() == I) task.emplace(std::get<I>(kHandlers)(std::move(std::get<I>(v))));
      }(),
      ...);
  return std::move(*task);
}

}  // namespace

std::string not_available_text(std::string_view command) {
  return "`j8 " + std::string(command) + "` is not available in this build yet";
}

boost::asio::awaitable<void> dispatch(j8::cli::Cli cli) {
  co_await start(cli.command.value, std::make_index_sequence<std::variant_size_v<CliCommand::Variant>>{});
}

}  // namespace j8::commands

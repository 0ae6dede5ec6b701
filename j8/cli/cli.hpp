// The parsed command line of `j8`: the root command, the 33 commands in their
// fixed order, and the record a command line becomes.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "j8/cli/group_records.hpp"
#include "j8/cli/parser.hpp"

namespace j8::cli {

inline constexpr std::string_view kVersion = "0.1.10-beta";
inline constexpr std::string_view kRootAbout = "J8 Remote: control your own machines over your tailnet";

// The records of the commands whose arguments stand with the command set.
// They live outside CliCommand so that the variant sees them complete.
namespace root {
struct Daemon {
  std::optional<std::filesystem::path> log_file;
  bool log_default = false;
  bool no_console = false;
  bool connect_only = false;
};
struct Devices {
  bool json = false;
  bool all = false;
};
struct VoiceAnalyze {
  std::filesystem::path wav;
};
struct Service {
  ServiceCommand command;
};
struct Install {};
struct Release {
  ReleaseCommand command;
};
}  // namespace root

// The one command given, with its argument record.
struct CliCommand {
  using Daemon = root::Daemon;
  using Devices = root::Devices;
  using VoiceAnalyze = root::VoiceAnalyze;
  using Service = root::Service;
  using Install = root::Install;
  using Release = root::Release;

  // Numbered 0..32 in the order of the command set.
  using Variant = std::variant<Daemon,                         // 0 daemon
                               Devices,                        // 1 devices
                               McpArgs,                        // 2 mcp
                               ApprovalsArgs,                  // 3 approvals
                               KillArgs,                       // 4 kill
                               join::JoinArgs,                 // 5 join
                               TrustArgs,                      // 6 trust
                               PolicyArgs,                     // 7 policy
                               AuditArgs,                      // 8 audit
                               ConnectArgs,                    // 9 connect
                               AccountArgs,                    // 10 account
                               DirectArgs,                     // 11 direct
                               std::unique_ptr<AccountsArgs>,  // 12 accounts
                               std::unique_ptr<FsArgs>,        // 13 fs
                               ExecArgs,                       // 14 exec
                               ClipSyncArgs,                   // 15 clip-sync
                               VoiceArgs,                      // 16 voice
                               VoiceAnalyze,                   // 17 voice-analyze
                               Service,                        // 18 service
                               UninstallArgs,                  // 19 uninstall
                               Install,                        // 20 install
                               DoctorArgs,                     // 21 doctor
                               PermissionsArgs,                // 22 permissions
                               AwakeArgs,                      // 23 awake
                               WakeArgs,                       // 24 wake
                               StreamCmd,                      // 25 stream
                               SelftestArgs,                   // 26 selftest
                               UpdateArgs,                     // 27 update
                               CursorColorArgs,                // 28 cursor-color
                               CapturesArgs,                   // 29 captures
                               CpArgs,                         // 30 cp
                               ApproverArgs,                   // 31 approver
                               Release>;                       // 32 release

  Variant value;

  // Appends the 33 commands to the root command, in order.
  static Command& add_subcommands(Command& root);
  // Reads the chosen command from the root matches. Throws ParseFailure.
  static CliCommand from_parsed(Matches& root);

  // The command's name as typed ("clip-sync").
  std::string_view name() const;
};

// The names of the 33 commands, in order (index = variant index).
std::span<const std::string_view> command_names();

struct Cli {
  CliCommand command;

  // The root command with the whole tree, built afresh on each call.
  static Command root_command();
};

// Either the parsed command line, or what to print and the exit status
// (help/--version: stdout, 0; every usage error: stderr, 2).
using ParseOutcome = std::variant<Cli, CliOutput>;

ParseOutcome parse_cli(std::span<const std::string> argv);

}  // namespace j8::cli

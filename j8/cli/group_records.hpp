// The records of the argument groups that the command set plugs in.
//
// Plug-in point: j8/cli/groups/all.hpp (when it exists) includes the group
// headers and must define, in namespace j8::cli, every record listed in the
// stand-ins below (group sources j8/cli/groups/*.cpp are compiled into
// j8_cli by j8/cli/CMakeLists.txt). Each record takes part as a group in one
// of the ways listed in j8/cli/table.hpp: a specialisation of Group<T>, a
// static cli_table(), static add_args/from_parsed, a std::variant with a
// SubcommandSet<V> specialisation, or an empty struct. The command set calls
// add_group<T>(cmd) on the command (name only) and then sets the command's
// about text; the conversion calls fill_group<T>(matches of that command).
//   - join::JoinArgs is the record of `j8 join` (member `command`).
//   - ServiceCommand and ReleaseCommand add the nested commands of `service`
//     and `release`; the tree itself makes a nested command required there.
// Until all.hpp exists the records are empty stand-ins and their commands
// take no arguments.
#pragma once

#include "j8/cli/table.hpp"

#if __has_include("j8/cli/groups/all.hpp")
#include "j8/cli/groups/all.hpp"
#else
namespace j8::cli {
struct McpArgs {};
struct ApprovalsArgs {};
struct KillArgs {};
namespace join {
struct JoinArgs {};
}  // namespace join
struct TrustArgs {};
struct PolicyArgs {};
struct AuditArgs {};
struct ConnectArgs {};
struct AccountArgs {};
struct DirectArgs {};
struct AccountsArgs {};
struct FsArgs {};
struct ExecArgs {};
struct ClipSyncArgs {};
struct VoiceArgs {};
struct ServiceCommand {};
struct UninstallArgs {};
struct DoctorArgs {};
struct PermissionsArgs {};
struct AwakeArgs {};
struct WakeArgs {};
struct StreamCmd {};
struct SelftestArgs {};
struct UpdateArgs {};
struct CursorColorArgs {};
struct CapturesArgs {};
struct CpArgs {};
struct ApproverArgs {};
struct ReleaseCommand {};
}  // namespace j8::cli
#endif

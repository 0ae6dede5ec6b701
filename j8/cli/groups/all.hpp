// Every argument group of the `j8` command line, as the command tree sees
// them: the records (light headers) and, for each record, how it registers
// its arguments and fills itself (Group<T>) or, for a nested command set, the
// names and about texts of its nested commands (SubcommandSet<V>). The tables
// behind them live in the .cpp files beside this header.
#pragma once

#include <vector>

#include "j8/cli/groups/account.hpp"
#include "j8/cli/groups/accounts.hpp"
#include "j8/cli/groups/admin.hpp"
#include "j8/cli/groups/fs.hpp"
#include "j8/cli/groups/join.hpp"
#include "j8/cli/groups/machine.hpp"
#include "j8/cli/groups/media.hpp"
#include "j8/cli/groups/release.hpp"
#include "j8/cli/groups/stream.hpp"
#include "j8/cli/table.hpp"

namespace j8::cli {

// A group whose table is defined in a .cpp of this folder.
#define J8_CLI_GROUP(T)                  \
  template <>                            \
  struct Group<T> {                      \
    static Command& add(Command& c);     \
    static T fill(Matches& m);           \
  }

// A nested command whose record is another group's record under its own type
// (`account signup` and `account signin` both take AuthArgs).
template <class Member, class Record>
struct GroupAs {
  static Command& add(Command& c) { return add_group<Record>(c); }
  static Member fill(Matches& m) { return Member{fill_group<Record>(m)}; }
};

#define J8_CLI_SUBCOMMANDS(V)             \
  template <>                             \
  struct SubcommandSet<V> {               \
    static std::vector<Sub> subs();       \
  }

// stream
J8_CLI_GROUP(StreamArgs);
J8_CLI_GROUP(PairArgs);
J8_CLI_GROUP(UnpairArgs);
J8_CLI_GROUP(ClientsArgs);
J8_CLI_GROUP(DisplaysArgs);
J8_CLI_GROUP(HostSecretArgs);
J8_CLI_SUBCOMMANDS(StreamSubcommand);
J8_CLI_GROUP(StreamCmd);

// join, trust
J8_CLI_GROUP(RequestArgs);
J8_CLI_GROUP(ConfirmArgs);
J8_CLI_GROUP(WaitArgs);
J8_CLI_GROUP(CancelArgs);
J8_CLI_SUBCOMMANDS(JoinCommand);
J8_CLI_GROUP(join::JoinArgs);
J8_CLI_GROUP(trust::Show);
J8_CLI_GROUP(trust::Ask);
J8_CLI_SUBCOMMANDS(TrustCommand);
J8_CLI_GROUP(TrustArgs);

// account, direct
J8_CLI_GROUP(AuthArgs);
J8_CLI_GROUP(ImportArgs);
J8_CLI_GROUP(CloudApproveArgs);
J8_CLI_GROUP(account::JoinArgs);
template <> struct Group<account::Approve> : GroupAs<account::Approve, CloudApproveArgs> {};
J8_CLI_GROUP(account::Revoke);
J8_CLI_SUBCOMMANDS(CloudApproverCommand);
J8_CLI_GROUP(account::Status);
template <> struct Group<account::Signup> : GroupAs<account::Signup, AuthArgs> {};
template <> struct Group<account::Signin> : GroupAs<account::Signin, AuthArgs> {};
template <> struct Group<account::Join> : GroupAs<account::Join, account::JoinArgs> {};
template <> struct Group<account::Import> : GroupAs<account::Import, ImportArgs> {};
template <> struct Group<account::FixEmail> : GroupAs<account::FixEmail, ImportArgs> {};
J8_CLI_GROUP(account::CloudApprover);
J8_CLI_GROUP(account::Devices);
J8_CLI_GROUP(account::Remove);
J8_CLI_SUBCOMMANDS(AccountCommand);
J8_CLI_GROUP(AccountArgs);
J8_CLI_GROUP(direct::Init);
J8_CLI_SUBCOMMANDS(DirectCommand);
J8_CLI_GROUP(DirectArgs);

// accounts, exec, approver
J8_CLI_GROUP(AddArgs);
J8_CLI_GROUP(accounts::List);
template <> struct Group<accounts::Add> : GroupAs<accounts::Add, AddArgs> {};
J8_CLI_GROUP(accounts::Remove);
J8_CLI_GROUP(accounts::Use);
J8_CLI_GROUP(accounts::Share);
J8_CLI_SUBCOMMANDS(AccountsCommand);
J8_CLI_GROUP(AccountsArgs);
J8_CLI_GROUP(ExecArgs);
J8_CLI_GROUP(approver::Add);
J8_CLI_GROUP(approver::List);
J8_CLI_GROUP(approver::Remove);
J8_CLI_GROUP(approver::Keygen);
J8_CLI_SUBCOMMANDS(ApproverCommand);
J8_CLI_GROUP(ApproverArgs);

// kill, uninstall, awake, wake, doctor, update, cursor-color, service
J8_CLI_GROUP(KillArgs);
J8_CLI_GROUP(UninstallArgs);
J8_CLI_GROUP(AwakeArgs);
J8_CLI_GROUP(WakeArgs);
J8_CLI_GROUP(DoctorArgs);
J8_CLI_GROUP(UpdateArgs);
J8_CLI_GROUP(CursorColorArgs);
J8_CLI_GROUP(service::Install);
J8_CLI_GROUP(service::Logs);
J8_CLI_SUBCOMMANDS(ServiceCommand);

// fs
J8_CLI_GROUP(CreateArgs);
J8_CLI_GROUP(fs::JoinArgs);
template <> struct Group<fs::Create> : GroupAs<fs::Create, CreateArgs> {};
template <> struct Group<fs::Join> : GroupAs<fs::Join, fs::JoinArgs> {};
J8_CLI_GROUP(fs::Status);
J8_CLI_GROUP(fs::Snapshot);
J8_CLI_GROUP(fs::Restore);
J8_CLI_GROUP(fs::Fork);
J8_CLI_GROUP(fs::Diff);
J8_CLI_GROUP(fs::Log);
J8_CLI_GROUP(fs::Heads);
J8_CLI_GROUP(fs::Gc);
J8_CLI_GROUP(fs::Verify);
J8_CLI_GROUP(fs::Sync);
J8_CLI_GROUP(fs::Recovery);
J8_CLI_GROUP(fs::Keys);
J8_CLI_GROUP(fs::Credentials);
J8_CLI_GROUP(fs::Forget);
J8_CLI_SUBCOMMANDS(FsCommand);
J8_CLI_GROUP(FsArgs);

// release
J8_CLI_GROUP(release::Keygen);
J8_CLI_GROUP(release::Pubkey);
J8_CLI_GROUP(release::Sign);
J8_CLI_GROUP(release::Sha256);
J8_CLI_SUBCOMMANDS(ReleaseCommand);

// clip-sync, voice, captures, cp
J8_CLI_GROUP(ClipSyncArgs);
J8_CLI_GROUP(VoiceArgs);
J8_CLI_GROUP(CapturesArgs);
J8_CLI_GROUP(CpArgs);

// mcp, policy, audit, connect, approvals, permissions, selftest
J8_CLI_GROUP(InstallArgs);
template <> struct Group<mcp::InstallClaude> : GroupAs<mcp::InstallClaude, InstallArgs> {};
J8_CLI_SUBCOMMANDS(McpCommand);
J8_CLI_GROUP(McpArgs);
J8_CLI_GROUP(policy::Set);
J8_CLI_GROUP(policy::Unset);
J8_CLI_GROUP(policy::Timeout);
J8_CLI_SUBCOMMANDS(PolicyCommand);
J8_CLI_GROUP(PolicyArgs);
J8_CLI_GROUP(AuditArgs);
J8_CLI_SUBCOMMANDS(ConnectCommand);
J8_CLI_GROUP(ConnectArgs);
J8_CLI_GROUP(approvals::Approve);
J8_CLI_GROUP(approvals::Deny);
J8_CLI_SUBCOMMANDS(ApprovalsCommand);
J8_CLI_GROUP(ApprovalsArgs);
J8_CLI_GROUP(permissions::Request);
J8_CLI_SUBCOMMANDS(PermissionsCommand);
J8_CLI_GROUP(PermissionsArgs);
J8_CLI_GROUP(SelftestArgs);

#undef J8_CLI_GROUP
#undef J8_CLI_SUBCOMMANDS

}  // namespace j8::cli

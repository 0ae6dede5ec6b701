// Argument groups of mcp, policy, audit, connect, approvals, permissions and
// selftest.
#include "j8/cli/groups/rows.hpp"

namespace j8::cli::groups {

template <>
const Table<InstallArgs>& table<InstallArgs>() {
  using R = InstallArgs;
  static const Table<R> t{"InstallArgs", {
      arg(&R::scope, "scope").default_value("user").possible_values({"user", "local", "project"})
          .help("Where Claude Code keeps the registration: `user` (all projects, the default), `local` "
                "(this project, private) or `project` (shared `.mcp.json`)"),
      arg(&R::name, "name").default_value("j8").help("The server's name in Claude Code"),
      arg(&R::j8_path, "j8_path").value_name("PATH")
          .help("The j8 program to register (default: the one running now)"),
      arg(&R::dry_run, "dry_run").help("Print the command and change nothing"),
  }};
  return t;
}

template <>
const Table<McpArgs>& table<McpArgs>() {
  using R = McpArgs;
  static const Table<R> t{"McpArgs", {subcommands(&R::command)}};
  return t;
}

template <>
const Table<policy::Set>& table<policy::Set>() {
  using R = policy::Set;
  static const Table<R> t{"Set", {
      arg(&R::scope, "scope").positional(),
      arg(&R::mode, "mode").positional(),
      arg(&R::caller, "caller").value_name("NODE").help("Only for this caller node (default: everyone)"),
  }};
  return t;
}

template <>
const Table<policy::Unset>& table<policy::Unset>() {
  using R = policy::Unset;
  static const Table<R> t{"Unset", {
      arg(&R::scope, "scope").positional(),
      arg(&R::caller, "caller").value_name("NODE"),
  }};
  return t;
}

template <>
const Table<policy::Timeout>& table<policy::Timeout>() {
  using R = policy::Timeout;
  static const Table<R> t{"Timeout", {arg(&R::seconds, "seconds").positional()}};
  return t;
}

template <>
const Table<PolicyArgs>& table<PolicyArgs>() {
  using R = PolicyArgs;
  static const Table<R> t{"PolicyArgs", {
      subcommands(&R::command),
      arg(&R::device, "device").value_name("NAME").global()
          .help("Talk to this device instead of this machine"),
  }};
  return t;
}

template <>
const Table<AuditArgs>& table<AuditArgs>() {
  using R = AuditArgs;
  static const Table<R> t{"AuditArgs", {
      arg(&R::device, "device").value_name("NAME").help("Talk to this device instead of this machine"),
      arg(&R::limit, "limit").default_value("20").help("How many entries (newest first)"),
      arg(&R::since, "since").help("Only entries at or after this RFC 3339 time"),
      arg(&R::json, "json").help("Print JSON"),
  }};
  return t;
}

template <>
const Table<ConnectArgs>& table<ConnectArgs>() {
  using R = ConnectArgs;
  static const Table<R> t{"ConnectArgs", {
      subcommands(&R::command),
      arg(&R::device, "device").value_name("NAME").global()
          .help("Talk to this device instead of this machine (status only)"),
      arg(&R::json, "json").global().help("Print JSON"),
  }};
  return t;
}

template <>
const Table<approvals::Approve>& table<approvals::Approve>() {
  using R = approvals::Approve;
  static const Table<R> t{"Approve", {
      arg(&R::id, "id").positional(),
      arg(&R::remember, "remember").help("Also always allow this caller to use this scope from now on"),
  }};
  return t;
}

template <>
const Table<approvals::Deny>& table<approvals::Deny>() {
  using R = approvals::Deny;
  static const Table<R> t{"Deny", {arg(&R::id, "id").positional()}};
  return t;
}

template <>
const Table<ApprovalsArgs>& table<ApprovalsArgs>() {
  using R = ApprovalsArgs;
  static const Table<R> t{"ApprovalsArgs", {
      subcommands(&R::command),
      arg(&R::device, "device").value_name("NAME").global()
          .help("Talk to this device instead of this machine (approving remotely is refused unless the "
                "device's policy allows the `admin` scope for you)"),
      arg(&R::json, "json").global().help("Print JSON"),
      arg(&R::key, "key").value_name("FILE").global()
          .help("Sign the decision with this approver key file (needed to decide on another device; "
                "create one with `j8 approver keygen` and register its public key on that device)"),
  }};
  return t;
}

template <>
const Table<permissions::Request>& table<permissions::Request>() {
  using R = permissions::Request;
  static const Table<R> t{"Request", {
      arg(&R::only, "only").value_name("WHICH")
          .help("Only this one: screen_recording or accessibility (default: every missing one)"),
  }};
  return t;
}

template <>
const Table<PermissionsArgs>& table<PermissionsArgs>() {
  using R = PermissionsArgs;
  static const Table<R> t{"PermissionsArgs", {
      subcommands(&R::command),
      arg(&R::device, "device").value_name("NAME").global()
          .help("Check this device instead of this machine"),
      arg(&R::json, "json").global().help("Print JSON"),
  }};
  return t;
}

template <>
const Table<SelftestArgs>& table<SelftestArgs>() {
  using R = SelftestArgs;
  static const Table<R> t{"SelftestArgs", {
      arg(&R::peer, "peer").value_name("DEVICE")
          .help("The device to test against (see `j8 devices`). Use this machine's own name to test "
                "the local daemon"),
      arg(&R::quick, "quick").conflicts_with("full")
          .help("The default: info, doctor, a file round trip, a screenshot and one command (one "
                "approval on the peer)"),
      arg(&R::full, "full")
          .help("Everything: also clipboard sync, a voice tone, the J8 viewer and (with "
                "--allow-kill-test) the kill switch"),
      arg(&R::json, "json").help("Print the result as JSON on stdout (progress still goes to stderr)"),
      arg(&R::include, "include").value_name("CHECKS").value_delimiter(',')
          .help("Add checks to the run: info, doctor, files, screenshot, clip, voice, stream, kill, run "
                "(comma separated)"),
      arg(&R::allow_kill_test, "allow_kill_test")
          .help("Let the kill-switch check engage the peer's kill switch for a moment. Releasing it "
                "needs a person on the peer (`j8 kill --off`) unless the peer is this machine"),
      arg(&R::kill_wait, "kill_wait").value_name("SECONDS").default_value("120")
          .help("How long the kill-switch check waits for the release on the peer"),
      arg(&R::keep_dir, "keep_dir").value_name("DIR")
          .help("Keep the raw evidence (the recording of the peer's microphone) in this folder, for "
                "debugging"),
      signed_in_range(&R::file_mb, "file_mb", 1, 512).value_name("MIB").default_value("1")
          .help("Size of the test file for the file round trip (MiB)"),
  }};
  return t;
}

}  // namespace j8::cli::groups

namespace j8::cli {

J8_CLI_FROM_TABLE(InstallArgs)
J8_CLI_FROM_TABLE(McpArgs)
J8_CLI_FROM_TABLE(policy::Set)
J8_CLI_FROM_TABLE(policy::Unset)
J8_CLI_FROM_TABLE(policy::Timeout)
J8_CLI_FROM_TABLE(PolicyArgs)
J8_CLI_FROM_TABLE(AuditArgs)
J8_CLI_FROM_TABLE(ConnectArgs)
J8_CLI_FROM_TABLE(approvals::Approve)
J8_CLI_FROM_TABLE(approvals::Deny)
J8_CLI_FROM_TABLE(ApprovalsArgs)
J8_CLI_FROM_TABLE(permissions::Request)
J8_CLI_FROM_TABLE(PermissionsArgs)
J8_CLI_FROM_TABLE(SelftestArgs)

std::vector<Sub> SubcommandSet<McpCommand>::subs() {
  return {
      {"install-claude",
       "Add this j8 to Claude Code as the MCP server `j8` (runs `claude mcp add --scope user j8 -- <this "
       "j8> mcp`)"},
  };
}

std::vector<Sub> SubcommandSet<PolicyCommand>::subs() {
  return {
      {"show", "Show the policy (the default)"},
      {"set",
       "Set the mode for a scope: view|files|files_write|run|control|agents|admin = "
       "allow|ask|deny|local-only. `files` is reading files, `files_write` writing them"},
      {"unset", "Remove a per-caller override"},
      {"timeout", "Seconds an `ask` waits for a decision (1-900)"},
  };
}

std::vector<Sub> SubcommandSet<ConnectCommand>::subs() {
  return {
      {"status", "Is this machine reachable through R8 Aririre, and if not, why not (the default)"},
      {"enable",
       "Let this machine be reached through R8 Aririre when it is enrolled in an J8 account (the "
       "default once enrolled)"},
      {"disable",
       "Turn R8 Aririre off on this machine: the home socket is closed, nothing is reachable through "
       "the relay"},
      {"devices",
       "List the account devices this machine can dial through R8 Aririre (what the J8 app uses; needs "
       "Connect on)"},
  };
}

std::vector<Sub> SubcommandSet<ApprovalsCommand>::subs() {
  return {
      {"list", "Show requests waiting for a decision (the default)"},
      {"approve", "Let a waiting request proceed"},
      {"deny", "Refuse a waiting request"},
  };
}

std::vector<Sub> SubcommandSet<PermissionsCommand>::subs() {
  return {
      {"status", "Show the permissions as the daemon sees them (the default)"},
      {"request", "Make macOS show its prompts and list J8 in System Settings, where you flip the switch"},
  };
}

}  // namespace j8::cli

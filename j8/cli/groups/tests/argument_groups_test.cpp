// Command lines of the argument groups and the records they become: stream,
// join, trust, account, direct, accounts, exec, approver, kill, uninstall,
// awake, wake, doctor, update, cursor-color, service, fs create/join,
// release, clip-sync, voice, captures, cp, mcp, policy, audit, connect and
// approvals.
#include <gtest/gtest.h>

#include "j8/cli/groups/tests/table_support.hpp"

namespace j8::cli::groups_test {
namespace {

using Out = CliOutput::Stream;

// A row pairs the words after the program name with the record they must become. The stream
// records compare member by member through their defaulted operator==, so a row also pins the
// fields it leaves out: `{"stream"}` expects StreamCmd{}, which means no device, quality
// "1080p60", app "Desktop", dry_run false and no subcommand. Changing a default in StreamArgs
// therefore changes what these rows demand, even though no row spells that default out.
TEST(ArgumentGroups, StreamAndPairing) {
  // Without a subcommand the words fill `args` and `command` stays empty; with one, `command`
  // holds the matching alternative and `args` keeps its defaults. Values are stored as typed:
  // "4K60" keeps its capital K, "rel/cfg" stays relative, and `--find 2` yields the string "2",
  // not a number. Options may come in a different order from the fields, as `--out` before
  // `--file` shows, but the designated initializers must follow declaration order.
  check_rows(std::vector<ParseRow>{
      {{"stream", "mybox"}, is(StreamCmd{.args = {.device = "mybox"}})},
      {{"stream"}, is(StreamCmd{})},
      {{"stream", "pair", "mybox"}, is(StreamCmd{.command = PairArgs{.device = "mybox"}})},
      // After an argument of `stream` itself no word is a subcommand name.
      {{"stream", "--dry-run", "pair"}, is(StreamCmd{.args = {.device = "pair", .dry_run = true}})},
      {{"stream", "mybox", "--quality", "4K60", "--app", "Steam"},
       is(StreamCmd{.args = {.device = "mybox", .quality = "4K60", .app = "Steam"}})},
      {{"stream", "pair", "mybox", "--name", "Desk \"J8\"", "--force", "--config-dir", "rel/cfg", "--json"},
       is(StreamCmd{.command = PairArgs{.device = "mybox",
                                        .name = "Desk \"J8\"",
                                        .force = true,
                                        .config_dir = std::filesystem::path("rel/cfg"),
                                        .json = true}})},
      {{"stream", "unpair", "mybox", "--forget-identity", "--keep-local", "--uuid", "u-1", "--name", "n"},
       is(StreamCmd{.command = UnpairArgs{.device = "mybox",
                                          .uuid = "u-1",
                                          .name = "n",
                                          .forget_identity = true,
                                          .keep_local = true}})},
      {{"stream", "unpair", "mybox", "--config-dir", "/c"},
       is(StreamCmd{.command = UnpairArgs{.device = "mybox", .config_dir = std::filesystem::path("/c")}})},
      {{"stream", "clients", "mybox"}, is(StreamCmd{.command = ClientsArgs{.device = "mybox"}})},
      {{"stream", "displays", "mybox"}, is(StreamCmd{.command = DisplaysArgs{.device = "mybox"}})},
      {{"stream", "displays", "mybox", "--find", "2", "--json"},
       is(StreamCmd{.command = DisplaysArgs{.device = "mybox", .find = "2", .json = true}})},
      // Hidden, yet accepted; the action is the handler's to judge.
      {{"stream", "host-secret", "exists"}, is(StreamCmd{.command = HostSecretArgs{.action = "exists"}})},
      {{"stream", "host-secret", "rename"}, is(StreamCmd{.command = HostSecretArgs{.action = "rename"}})},
      {{"stream", "host-secret", "migrate", "--out", "res.txt", "--file", "pw.txt"},
       is(StreamCmd{.command = HostSecretArgs{.action = "migrate",
                                              .file = std::filesystem::path("pw.txt"),
                                              .out = std::filesystem::path("res.txt")}})},
  });
  // In `stream mybox pair` the word mybox already fills the one positional, so pair is left over;
  // in the accepted row `stream --dry-run pair` that position is still free and pair becomes the
  // device. `clients --json` is refused because ClientsArgs has no json field, unlike
  // DisplaysArgs. For host-secret the parser insists that an action is present but not that it is
  // a known one: a missing action fails here, while "rename" passes above.
  check_rows(std::vector<RefusedRow>{
      {{"stream", "mybox", "pair"}, {"unexpected argument 'pair' found"}},
      {{"stream", "pair"}, {"the following required arguments were not provided:\n  <DEVICE>"}},
      {{"stream", "host-secret"}, {"the following required arguments were not provided:\n  <ACTION>"}},
      {{"stream", "host-secret", "exists", "extra"}, {"unexpected argument 'extra' found"}},
      {{"stream", "clients", "mybox", "--json"}, {"unexpected argument '--json' found"}},
      {{"stream", "pair", "mybox", "--force=yes"}, {"unexpected value 'yes' for '--force' found"}},
  });
}

// The expected record is the subcommand's own struct wrapped in the group's type. `join::JoinArgs`
// has to be qualified here because the account and fs groups have their own JoinArgs, which later
// tests use with different fields.
TEST(ArgumentGroups, JoinAndTrust) {
  // Code and fingerprint are kept as strings, so "048213" keeps its leading zero and the
  // five-digit "12345" also gets through. An empty `--label ""` counts as supplied, which is
  // different from leaving the option out. Note the positionals: wait and cancel take the device
  // and then the id, whereas confirm takes the id alone. `--streaming` is valid by itself; the
  // client id is an optional addition to it.
  check_rows(std::vector<ParseRow>{
      {{"join", "request", "mac", "--pubkey", "K", "--label", "L"},
       is(join::JoinArgs{RequestArgs{.device = "mac", .pubkey = "K", .label = "L"}})},
      {{"join", "request", "mac", "--pubkey", "K", "--label", "L", "--trust", "full", "--json", "--no-wait"},
       is(join::JoinArgs{RequestArgs{
           .device = "mac", .pubkey = "K", .label = "L", .trust = JoinTrust::Full, .json = true, .no_wait = true}})},
      {{"join", "request", "mac", "--pubkey", "K", "--label", "L", "--streaming", "--stream-client-id", "abc"},
       is(join::JoinArgs{RequestArgs{
           .device = "mac", .pubkey = "K", .label = "L", .streaming = true, .stream_client_id = "abc"}})},
      {{"join", "request", "mac", "--pubkey", "K", "--label", "L", "--streaming"},
       is(join::JoinArgs{RequestArgs{.device = "mac", .pubkey = "K", .label = "L", .streaming = true}})},
      // Forms are checked by the join command, not the parser.
      {{"join", "request", "mac", "--pubkey", "not base64!", "--label", ""},
       is(join::JoinArgs{RequestArgs{.device = "mac", .pubkey = "not base64!", .label = ""}})},
      {{"join", "confirm", "7f3a", "--code", "12345", "--fingerprint", "anything"},
       is(join::JoinArgs{ConfirmArgs{.id = "7f3a", .code = "12345", .fingerprint = "anything"}})},
      {{"join", "confirm", "7f3a", "--json", "--fingerprint", "fp", "--code", "048213"},
       is(join::JoinArgs{ConfirmArgs{.id = "7f3a", .code = "048213", .fingerprint = "fp", .json = true}})},
      {{"join", "wait", "mac", "7f3a"}, is(join::JoinArgs{WaitArgs{.device = "mac", .id = "7f3a"}})},
      {{"join", "wait", "mac", "7f3a", "--json"},
       is(join::JoinArgs{WaitArgs{.device = "mac", .id = "7f3a", .json = true}})},
      {{"join", "cancel", "mac", "7f3a"}, is(join::JoinArgs{CancelArgs{.device = "mac", .id = "7f3a"}})},
      {{"trust", "show", "mac"}, is(TrustArgs{trust::Show{.device = "mac"}})},
      {{"trust", "ask", "mac", "--json"}, is(TrustArgs{trust::Ask{.device = "mac", .json = true}})},
  });
  // The dependency between the streaming options runs one way: `--stream-client-id` without
  // `--streaming` is refused, while the reverse was accepted above. Values of `--trust` are
  // matched with case, so neither "Full" nor "FULL" stands for full. The word full is a value of
  // that option and not a subcommand of `trust`. `cancel` takes no `--json` although `wait` does,
  // so the two records can't be swapped for one another.
  check_rows(std::vector<RefusedRow>{
      {{"join", "request", "mac", "--pubkey", "K", "--label", "L", "--trust", "Full"},
       {"invalid value 'Full' for '--trust <TRUST>'", "[possible values: full, ask]"}},
      {{"join", "request", "mac", "--pubkey", "K", "--label", "L", "--trust", "FULL"}, {"[possible values: full, ask]"}},
      {{"join", "request", "mac", "--pubkey", "K", "--label", "L", "--stream-client-id", "abc"},
       {"the following required arguments were not provided:\n  --streaming"}},
      {{"join", "request", "mac", "--pubkey", "K"}, {"--label <NAME>"}},
      {{"join", "request", "--pubkey", "K", "--label", "L"}, {"<DEVICE>"}},
      {{"join", "confirm", "7f3a", "--fingerprint", "fp"}, {"--code <NNNNNN>"}},
      {{"join", "confirm", "7f3a", "--code", "1"}, {"--fingerprint <FP>"}},
      {{"join", "wait", "mac"}, {"the following required arguments were not provided:\n  <ID>"}},
      {{"join", "cancel", "mac", "7f3a", "--json"}, {"unexpected argument '--json' found"}},
      {{"join", "accept"}, {"unrecognized subcommand 'accept'"}},
      {{"trust", "show"}, {"<DEVICE>"}},
      {{"trust", "full", "mac"}, {"unrecognized subcommand 'full'"}},
  });
}

// Several subcommands share an option record and differ only in the type around it: Signin and
// Signup both wrap AuthArgs, Import and FixEmail both wrap ImportArgs. The wrapper is thus what
// tells the handler which command was typed, and a row with the right options in the wrong wrapper
// must not match. CloudApprover adds one more level, holding a subcommand of its own.
TEST(ArgumentGroups, AccountAndDirect) {
  // A bare signin, signup or join is complete, so their options must have usable defaults.
  // `--allow-server` takes "not a url" unchanged, and an email such as "a@b" isn't examined
  // further at this stage. Approve is written with double braces because its options sit in an
  // inner record, while Revoke sets json directly. Moving a field between such levels breaks the
  // initializers here before it breaks any parsing.
  check_rows(std::vector<ParseRow>{
      {{"account", "signin"}, is(AccountArgs{account::Signin{}})},
      {{"account", "signup"}, is(AccountArgs{account::Signup{}})},
      {{"account", "signin", "--email", "me@example.com", "--json"},
       is(AccountArgs{account::Signin{AuthArgs{.email = "me@example.com", .json = true}}})},
      {{"account", "signin", "--json"}, is(AccountArgs{account::Signin{AuthArgs{.json = true}}})},
      // Hidden, accepted, passed on whatever its form.
      {{"account", "signup", "--allow-server", "not a url", "--no-open", "--bootstrap-stdin", "--name", "Pc"},
       is(AccountArgs{account::Signup{
           AuthArgs{.name = "Pc", .no_open = true, .allow_server = "not a url", .bootstrap_stdin = true}}})},
      {{"account", "status"}, is(AccountArgs{account::Status{}})},
      {{"account", "status", "--json"}, is(AccountArgs{account::Status{.json = true}})},
      {{"account", "devices", "--json"}, is(AccountArgs{account::Devices{.json = true}})},
      {{"account", "join"}, is(AccountArgs{account::Join{}})},
      {{"account", "join", "--code-stdin", "--wait", "--name", "Studio"},
       is(AccountArgs{account::Join{account::JoinArgs{.code_stdin = true, .name = "Studio", .wait = true}}})},
      {{"account", "join", "--allow-server", "http://127.0.0.1:9"},
       is(AccountArgs{account::Join{account::JoinArgs{.allow_server = "http://127.0.0.1:9"}}})},
      {{"account", "import", "--email", "me@example.com"},
       is(AccountArgs{account::Import{ImportArgs{.email = "me@example.com"}}})},
      {{"account", "fix-email", "--email", "me@example.com"},
       is(AccountArgs{account::FixEmail{ImportArgs{.email = "me@example.com"}}})},
      {{"account", "import", "--email", "a@b", "--bootstrap-stdin", "--json"},
       is(AccountArgs{account::Import{ImportArgs{.email = "a@b", .bootstrap_stdin = true, .json = true}}})},
      {{"account", "cloud-approver", "approve"}, is(AccountArgs{account::CloudApprover{account::Approve{}}})},
      {{"account", "cloud-approver", "approve", "--bootstrap-stdin", "--json"},
       is(AccountArgs{account::CloudApprover{account::Approve{{.bootstrap_stdin = true, .json = true}}}})},
      {{"account", "cloud-approver", "revoke", "--json"},
       is(AccountArgs{account::CloudApprover{account::Revoke{.json = true}}})},
      {{"account", "signout"}, is(AccountArgs{account::Signout{}})},
      {{"account", "remove", "studio"}, is(AccountArgs{account::Remove{.device = "studio"}})},
      {{"account", "unlock"}, is(AccountArgs{account::Unlock{}})},
      {{"direct", "init"}, is(DirectArgs{direct::Init{}})},
      {{"direct", "init", "--name", "Studio", "--json"}, is(DirectArgs{direct::Init{.name = "Studio", .json = true}})},
  });
  // `account join` has no positional, so a code typed as a plain word is an unexpected argument;
  // code_stdin is a flag and carries no code itself. `import` and `fix-email` need `--email` even
  // when `--bootstrap-stdin` is given, whereas signin and signup accept a line without it.
  // `cloud-approver approve` knows `--bootstrap-stdin` but not `--email`, so it must not be given
  // the ImportArgs options.
  check_rows(std::vector<RefusedRow>{
      {{"account", "join", "123456"}, {"unexpected argument '123456' found"}},
      {{"account", "import", "--bootstrap-stdin"}, {"--email <ADDRESS>"}},
      {{"account", "fix-email"}, {"--email <ADDRESS>"}},
      {{"account", "remove"}, {"<DEVICE>"}},
      {{"account", "remove", "a", "b"}, {"unexpected argument 'b' found"}},
      {{"account", "signout", "--json"}, {"unexpected argument '--json' found"}},
      {{"account", "cloud-approver", "approve", "--email", "a@b"}, {"unexpected argument '--email' found"}},
      {{"account", "frob"}, {"unrecognized subcommand 'frob'"}},
      {{"direct", "setup"}, {"unrecognized subcommand 'setup'"}},
  });
}

// The three groups place `--device` differently, and the tables depend on it. In `accounts` it
// belongs to the group, in `approver` to the list subcommand, and `exec` must stop looking for its
// own options once the command begins. Moving the option to another level changes which word
// orders are accepted.
TEST(ArgumentGroups, AccountsExecApprover) {
  // `--device pc` before or after `list` gives the same record, because device lives in
  // AccountsArgs while json lives in List. The long `add` row gives every option with a value a
  // different one, so two options stored in each other's field would show up as a mismatch. For
  // `exec` a `--` ends the options and isn't kept in cmd. Without it the first word that isn't an
  // option of exec starts the command, even "-x"; a later `--account b` or `--help` stays in cmd,
  // and account remains "a".
  check_rows(std::vector<ParseRow>{
      {{"accounts"}, is(AccountsArgs{})},
      {{"accounts", "--device", "pc"}, is(AccountsArgs{.device = "pc"})},
      {{"accounts", "list", "--device", "pc", "--json"},
       is(AccountsArgs{.command = accounts::List{.json = true}, .device = "pc"})},
      {{"accounts", "--device", "pc", "list", "--json"},
       is(AccountsArgs{.command = accounts::List{.json = true}, .device = "pc"})},
      {{"accounts", "add", "--tool", "claude", "--label", "work"},
       is(AccountsArgs{.command = accounts::Add{AddArgs{.tool = "claude", .label = "work"}}})},
      {{"accounts", "add", "--tool", "any", "--label", "x", "--provider", "anything", "--auth", "api_key",
        "--org-label", "ol", "--org-id", "oi", "--workspace-label", "wl", "--workspace-id", "wi",
        "--project-label", "pl", "--project-id", "pi", "--base-url", "http://b", "--profile", "p",
        "--region", "r", "--gcp-project", "g", "--key-env", "K", "--base-url-env", "B", "--key-stdin"},
       is(AccountsArgs{.command = accounts::Add{AddArgs{.tool = "any",
                                                         .label = "x",
                                                         .provider = "anything",
                                                         .auth = "api_key",
                                                         .org_label = "ol",
                                                         .org_id = "oi",
                                                         .workspace_label = "wl",
                                                         .workspace_id = "wi",
                                                         .project_label = "pl",
                                                         .project_id = "pi",
                                                         .base_url = "http://b",
                                                         .profile = "p",
                                                         .region = "r",
                                                         .gcp_project = "g",
                                                         .key_env = "K",
                                                         .base_url_env = "B",
                                                         .key_stdin = true}}})},
      {{"accounts", "share", "a1", "--to", "pc"}, is(AccountsArgs{.command = accounts::Share{.id = "a1", .to = "pc"}})},
      {{"accounts", "remove", "a1"}, is(AccountsArgs{.command = accounts::Remove{.id = "a1"}})},
      {{"accounts", "use", "no-such-id"}, is(AccountsArgs{.command = accounts::Use{.id = "no-such-id"}})},
      {{"exec", "--account", "a", "--", "git", "status", "--short"},
       is(ExecArgs{.account = "a", .cmd = {"git", "status", "--short"}})},
      // Everything after the first command word belongs to the command.
      {{"exec", "--account", "a", "git", "--version"}, is(ExecArgs{.account = "a", .cmd = {"git", "--version"}})},
      {{"exec", "--account", "a", "env", "--account", "b", "--help"},
       is(ExecArgs{.account = "a", .cmd = {"env", "--account", "b", "--help"}})},
      {{"exec", "--account", "a", "-x", "y"}, is(ExecArgs{.account = "a", .cmd = {"-x", "y"}})},
      {{"approver", "list"}, is(ApproverArgs{approver::List{}})},
      {{"approver", "list", "--device", "pc"}, is(ApproverArgs{approver::List{.device = "pc"}})},
      {{"approver", "add", "KEY=", "--label", "laptop"},
       is(ApproverArgs{approver::Add{.pubkey = "KEY=", .label = "laptop"}})},
      {{"approver", "remove", "fp1"}, is(ApproverArgs{approver::Remove{.fingerprint = "fp1"}})},
      {{"approver", "keygen", "--out", "k.key"}, is(ApproverArgs{approver::Keygen{.out = "k.key"}})},
  });
  // `exec git status --account a` fails for the same reason that `exec --account a git --version`
  // works: git starts the command, so the later `--account a` is part of it and exec's own
  // required option is missing. `approver --device pc list` is refused since device belongs to
  // List, while `accounts --device pc list` is fine. `--key` is a prefix of `--key-env` and
  // `--key-stdin` but isn't taken as short for either of them.
  check_rows(std::vector<RefusedRow>{
      {{"accounts", "add", "--tool", "Claude", "--label", "w"},
       {"invalid value 'Claude' for '--tool <TOOL>'", "[possible values: claude, codex, gemini, any]"}},
      {{"accounts", "add", "--tool", "gpt", "--label", "w"}, {"[possible values: claude, codex, gemini, any]"}},
      {{"accounts", "add", "--tool", "claude", "--label", "w", "--auth", "oauth"},
       {"[possible values: subscription_login, api_key, cloud_profile]"}},
      {{"accounts", "add", "--label", "w"}, {"--tool <TOOL>"}},
      {{"accounts", "add", "--tool", "claude", "--label", "w", "--key", "sk-123"}, {"unexpected argument '--key' found"}},
      {{"accounts", "share", "a1"}, {"--to <DEVICE>"}},
      {{"accounts", "share", "--to", "pc"}, {"<ID>"}},
      {{"accounts", "remove"}, {"<ID>"}},
      {{"exec", "git", "status", "--account", "a"}, {"--account <ID>"}},
      {{"exec", "--account", "a"}, {"<CMD>..."}},
      {{"approver", "--device", "pc", "list"}, {"unexpected argument '--device' found"}},
      {{"approver", "add", "--label", "laptop"}, {"<PUBKEY>"}},
      {{"approver", "keygen"}, {"--out <OUT>"}},
  });
}

// Numbers are tried at the edges of their ranges and just beyond, split over the two tables: 255
// is accepted and 300 refused for a floor, 18446744073709551615 accepted and 18446744073709551616
// refused for minutes. Options that exclude each other are tried in both orders.
TEST(ArgumentGroups, MachineControl) {
  // `kill --off` and `kill off` are different records: the flag sets `off`, the word sets
  // `action`, so a handler has to look at both. The word of `awake` is free text and "maybe"
  // passes, while the word of `kill` becomes an enum. Numbers may carry a plus sign: "+0" gives 0
  // and "+18446744073709551615" gives the largest unsigned 64-bit value, hence the ULL suffix.
  // Zero is accepted for floor, minutes and lines, and `-n` and `--lines` fill the same field.
  check_rows(std::vector<ParseRow>{
      {{"kill"}, is(KillArgs{})},
      {{"kill", "--off"}, is(KillArgs{.off = true})},
      {{"kill", "on"}, is(KillArgs{.action = KillAction::On})},
      {{"kill", "off", "--device", "mac"}, is(KillArgs{.action = KillAction::Off, .device = "mac"})},
      {{"kill", "on", "--all"}, is(KillArgs{.action = KillAction::On, .all = true})},
      {{"uninstall"}, is(UninstallArgs{})},
      {{"uninstall", "--dry-run", "--files-only", "--keep-data", "--yes"},
       is(UninstallArgs{.yes = true, .dry_run = true, .keep_data = true, .files_only = true})},
      {{"awake"}, is(AwakeArgs{})},
      {{"awake", "maybe"}, is(AwakeArgs{.state = "maybe"})},
      {{"awake", "on", "--floor", "60"}, is(AwakeArgs{.state = "on", .floor = 60})},
      {{"awake", "on", "--floor", "+0"}, is(AwakeArgs{.state = "on", .floor = 0})},
      {{"awake", "on", "--floor", "255"}, is(AwakeArgs{.state = "on", .floor = 255})},
      {{"awake", "on", "--minutes", "0"}, is(AwakeArgs{.state = "on", .minutes = 0})},
      {{"awake", "--minutes", "+18446744073709551615", "--device", "pc"},
       is(AwakeArgs{.minutes = 18446744073709551615ULL, .device = "pc"})},
      {{"wake", "mac", "--mac", "not-a-mac"}, is(WakeArgs{.device = "mac", .mac = "not-a-mac"})},
      {{"wake", "mac", "--force"}, is(WakeArgs{.device = "mac", .force = true})},
      {{"doctor", "--json", "--device", "mac"}, is(DoctorArgs{.device = "mac", .json = true})},
      {{"update"}, is(UpdateArgs{})},
      {{"update", "--check", "--disable-auto"}, is(UpdateArgs{.check = true, .disable_auto = true})},
      {{"update", "--enable-auto", "--device", "pc"}, is(UpdateArgs{.enable_auto = true, .device = "pc"})},
      {{"cursor-color"}, is(CursorColorArgs{})},
      {{"cursor-color", "blue"}, is(CursorColorArgs{.color = "blue"})},
      {{"service", "install"}, is(ServiceCommand{service::Install{}})},
      {{"service", "install", "--legacy"}, is(ServiceCommand{service::Install{.legacy = true}})},
      {{"service", "uninstall"}, is(ServiceCommand{service::Uninstall{}})},
      {{"service", "status"}, is(ServiceCommand{service::Status{}})},
      {{"service", "logs"}, is(ServiceCommand{service::Logs{}})},
      {{"service", "logs", "-f", "-n", "20"}, is(ServiceCommand{service::Logs{.follow = true, .lines = 20}})},
      {{"service", "logs", "--lines", "+5"}, is(ServiceCommand{service::Logs{.lines = 5}})},
      {{"service", "logs", "--lines=0", "--follow"}, is(ServiceCommand{service::Logs{.follow = true, .lines = 0}})},
  });
  // In the `--all` and `--device` conflict the message names the argument typed first and then the
  // other, so swapping the words swaps the text. The form `--floor=-1` hands -1 to the number
  // check, which answers with the range. In `--lines -5` the value is a separate word with a
  // leading dash, so that row asks merely for the option's name in the message. An empty `--lines
  // ""` is an invalid value rather than a missing one.
  check_rows(std::vector<RefusedRow>{
      {{"kill", "off", "--off"}, {"cannot be used with"}},
      {{"kill", "--off", "on"}, {"cannot be used with"}},
      {{"kill", "--all", "--device", "mac"}, {"the argument '--all' cannot be used with '--device <NAME>'"}},
      {{"kill", "--device", "mac", "--all"}, {"the argument '--device <NAME>' cannot be used with '--all'"}},
      {{"kill", "OFF"}, {"invalid value 'OFF' for '[on|off]'", "[possible values: on, off]"}},
      {{"awake", "on", "--floor", "300"}, {"invalid value '300' for '--floor <FLOOR>'", "300 is not in 0..=255"}},
      {{"awake", "on", "--floor=-1"}, {"-1 is not in 0..=255"}},
      {{"awake", "on", "--minutes=-1"}, {"invalid value '-1' for '--minutes <MINUTES>'"}},
      {{"awake", "on", "--minutes", "18446744073709551616"}, {"number too large"}},
      {{"wake"}, {"<DEVICE>"}},
      {{"update", "--enable-auto", "--disable-auto"}, {"cannot be used with"}},
      {{"update", "--disable-auto", "--enable-auto"}, {"cannot be used with"}},
      {{"service", "restart"}, {"unrecognized subcommand 'restart'"}},
      {{"service", "status", "--json"}, {"unexpected argument '--json' found"}},
      {{"service", "logs", "--lines", "-5"}, {"--lines <LINES>"}},
      {{"service", "logs", "-n", "-5"}, {"--lines <LINES>"}},
      {{"service", "logs", "--lines", "ten"}, {"invalid value 'ten'"}},
      {{"service", "logs", "--lines", ""}, {"invalid value ''"}},
  });
}

// FsArgs holds the group's own `device` and `json` next to the subcommand, while the storage
// options sit in CreateArgs or fs::JoinArgs. The expected records keep these levels apart, so a
// `--json` typed after `create` must still end up in FsArgs and not in CreateArgs.
TEST(ArgumentGroups, WorkspaceCreateAndJoin) {
  // The two positionals are the name and then the folder, and both are stored as typed: "./dir"
  // isn't made absolute and the prefix "p/" keeps its slash. `create` works without a prefix,
  // while both the bundle and the prefix are given in each `join` row because that command needs
  // them. A row that names no engine expects the default one. Adding a conflict rule between
  // `--local`, `--bucket` and `--endpoint` to the parser would break the rows that combine them.
  check_rows(std::vector<ParseRow>{
      {{"fs", "create", "work", "./dir"}, is(FsArgs{.command = fs::Create{CreateArgs{.name = "work", .folder = "./dir"}}})},
      {{"fs", "create", "work", "./dir", "--local", "/mnt/nas/work"},
       is(FsArgs{.command = fs::Create{CreateArgs{.name = "work", .folder = "./dir", .local = "/mnt/nas/work"}}})},
      {{"fs", "create", "work", "./dir", "--bucket", "B"},
       is(FsArgs{.command = fs::Create{CreateArgs{.name = "work", .folder = "./dir", .bucket = "B"}}})},
      {{"fs", "create", "w", "d", "--endpoint", "http://127.0.0.1:9000", "--bucket", "B", "--region", "eu",
        "--allow-http", "--prefix", "p/", "--engine", "kopia", "--credentials-stdin"},
       is(FsArgs{.command = fs::Create{CreateArgs{.name = "w",
                                                   .folder = "d",
                                                   .endpoint = "http://127.0.0.1:9000",
                                                   .bucket = "B",
                                                   .region = "eu",
                                                   .allow_http = true,
                                                   .prefix = "p/",
                                                   .engine = "kopia",
                                                   .credentials_stdin = true}}})},
      // --device and --json of fs are global: after the subcommand as well.
      {{"fs", "create", "work", "./dir", "--json"},
       is(FsArgs{.command = fs::Create{CreateArgs{.name = "work", .folder = "./dir"}}, .json = true})},
      {{"fs", "create", "work", "./dir", "--local", "/mnt/nas/work", "--device", "mac"},
       is(FsArgs{.command = fs::Create{CreateArgs{.name = "work", .folder = "./dir", .local = "/mnt/nas/work"}},
                 .device = "mac"})},
      {{"fs", "join", "work", "./dir", "--bundle", "b.txt", "--prefix", "p"},
       is(FsArgs{.command = fs::Join{fs::JoinArgs{.name = "work", .folder = "./dir", .bundle = "b.txt", .prefix = "p"}}})},
      {{"fs", "join", "w", "d", "--bundle", "b", "--prefix", "p", "--local", "/srv"},
       is(FsArgs{.command = fs::Join{fs::JoinArgs{.name = "w", .folder = "d", .bundle = "b", .local = "/srv", .prefix = "p"}}})},
      // Which storage is named is the workspace command's check (one text
      // for every wrong combination), not the parser's.
      {{"fs", "create", "w", "d", "--local", "X", "--bucket", "B"},
       is(FsArgs{.command = fs::Create{CreateArgs{.name = "w", .folder = "d", .local = "X", .bucket = "B"}}})},
      {{"fs", "create", "w", "d", "--local", "X", "--endpoint", "E", "--bucket", "B"},
       is(FsArgs{.command = fs::Create{CreateArgs{.name = "w", .folder = "d", .local = "X", .endpoint = "E", .bucket = "B"}}})},
      {{"fs", "create", "w", "d", "--endpoint", "E"},
       is(FsArgs{.command = fs::Create{CreateArgs{.name = "w", .folder = "d", .endpoint = "E"}}})},
      {{"fs", "join", "w", "d", "--bundle", "b", "--prefix", "p", "--local", "X", "--endpoint", "E"},
       is(FsArgs{.command = fs::Join{fs::JoinArgs{.name = "w", .folder = "d", .bundle = "b", .local = "X", .endpoint = "E", .prefix = "p"}}})},
  });
  // The engine is matched with case, so "Kopia" is refused although "kopia" is in the list.
  // `--allow-http` and `--credentials-stdin` are plain flags: giving them a value is an error even
  // when the value looks like a yes, so `=yes` and `=1` never switch them on. The two `join` rows
  // leave out one required option at a time, which shows that the bundle and the prefix are
  // demanded separately.
  check_rows(std::vector<RefusedRow>{
      {{"fs", "create", "w", "d", "--engine", "Kopia"}, {"[possible values: xet, kopia]"}},
      {{"fs", "create", "w", "d", "--engine", "zip"}, {"invalid value 'zip' for '--engine <ENGINE>'"}},
      {{"fs", "create", "w", "d", "--allow-http=yes"}, {"unexpected value 'yes' for '--allow-http' found"}},
      {{"fs", "create", "w", "d", "--credentials-stdin=1"}, {"unexpected value '1'"}},
      {{"fs", "create", "work"}, {"<FOLDER>"}},
      {{"fs", "join", "work", "./dir", "--bundle", "b.txt"}, {"--prefix <PREFIX>"}},
      {{"fs", "join", "work", "./dir", "--prefix", "p"}, {"--bundle <BUNDLE>"}},
  });
}

// Signing needs a key and a file, while the context may be left out. The key is an option and the
// file a positional, so they can stand in either order without being mistaken for each other.
TEST(ArgumentGroups, ReleaseSigning) {
  // The first row names no context and so expects whatever default Sign declares; a new default
  // would alter what this command line means without any change to the row's words. The third row
  // puts the file first and the options after it in reverse, and must still fill the same three
  // fields. Key paths such as "../k.key" are kept unresolved. `pubkey` takes its file through
  // `--key`, but `sha256` takes it as a positional.
  check_rows(std::vector<ParseRow>{
      {{"release", "sign", "--key", "k.key", "manifest.json"},
       is(ReleaseCommand{release::Sign{.key = "k.key", .file = "manifest.json"}})},
      {{"release", "sign", "--key", "k.key", "--context", "manifest", "manifest.json"},
       is(ReleaseCommand{release::Sign{.key = "k.key", .context = SignContext::Manifest, .file = "manifest.json"}})},
      {{"release", "sign", "index.json", "--context", "index", "--key", "k"},
       is(ReleaseCommand{release::Sign{.key = "k", .context = SignContext::Index, .file = "index.json"}})},
      {{"release", "keygen", "--out", "k.key"}, is(ReleaseCommand{release::Keygen{.out = "k.key"}})},
      {{"release", "pubkey", "--key", "../k.key"}, is(ReleaseCommand{release::Pubkey{.key = "../k.key"}})},
      {{"release", "sha256", "a"}, is(ReleaseCommand{release::Sha256{.file = "a"}})},
  });
  // The context names are a closed list matched with case, and "release" isn't one of them even
  // though it is the name of the group. `sign` is tried once without the key and once without the
  // file, so loosening either requirement breaks a row of its own. `sha256` takes exactly one
  // file; a second word is refused rather than hashed as well.
  check_rows(std::vector<RefusedRow>{
      {{"release", "sign", "--key", "k", "--context", "Manifest", "m.json"},
       {"invalid value 'Manifest' for '--context <CONTEXT>'", "[possible values: manifest, index]"}},
      {{"release", "sign", "--key", "k", "--context", "release", "m.json"}, {"[possible values: manifest, index]"}},
      {{"release", "sign", "manifest.json"}, {"--key <KEY>"}},
      {{"release", "sign", "--key", "k"}, {"<FILE>"}},
      {{"release", "keygen"}, {"--out <OUT>"}},
      {{"release", "sha256", "a", "b"}, {"unexpected argument 'b' found"}},
  });
}

// These commands carry most of the signed and ranged numbers. A voice bitrate may be negative and
// must fit 32 bits, a frame length must lie from 10 to 20, and stream counts or chunk sizes merely
// have to be unsigned numbers at this stage.
TEST(ArgumentGroups, ClipboardVoiceCapturesCopy) {
  // A frame length of 15 passes because the parser checks a range, not a list of sizes. The lowest
  // bitrate is written as -2147483647 - 1 since the literal 2147483648 doesn't fit an int, and on
  // the command line it needs the `=` form because it starts with a dash. `cp` accepts 0 and 99
  // streams and a chunk size of 0, so any limit has to be applied by the code that uses the
  // record. A target such as "mac:~/Downloads/" stays one string. `--push` and `--pull` may be
  // combined.
  check_rows(std::vector<ParseRow>{
      {{"clip-sync", "mac"}, is(ClipSyncArgs{.device = "mac"})},
      {{"clip-sync", "mac", "--push", "--pull"}, is(ClipSyncArgs{.device = "mac", .push = true, .pull = true})},
      // The self-test's own command line.
      {{"clip-sync", "mac", "--no-images", "--seconds", "120", "--reconnect-timeout", "0"},
       is(ClipSyncArgs{.device = "mac", .no_images = true, .seconds = 120, .reconnect_timeout = 0})},
      {{"voice", "mac"}, is(VoiceArgs{.device = "mac"})},
      {{"voice", "mac", "--frame-ms", "10"}, is(VoiceArgs{.device = "mac", .frame_ms = 10})},
      {{"voice", "mac", "--frame-ms", "15"}, is(VoiceArgs{.device = "mac", .frame_ms = 15})},
      {{"voice", "mac", "--mode", "duplex", "--source", "tone:440", "--sink", "file:out.wav"},
       is(VoiceArgs{.device = "mac", .mode = "duplex", .source = "tone:440", .sink = "file:out.wav"})},
      {{"voice", "mac", "--bitrate", "24000", "--no-fec", "--stats-json"},
       is(VoiceArgs{.device = "mac", .bitrate = 24000, .no_fec = true, .stats_json = true})},
      {{"voice", "mac", "--bitrate=-2147483648", "--seconds", "5", "--reconnect-timeout", "1"},
       is(VoiceArgs{.device = "mac", .seconds = 5, .bitrate = -2147483647 - 1, .reconnect_timeout = 1})},
      {{"cp", "./big.iso", "mac:~/Downloads/"}, is(CpArgs{.src = "./big.iso", .dst = "mac:~/Downloads/"})},
      {{"cp", "a", "b", "--streams", "0"}, is(CpArgs{.src = "a", .dst = "b", .streams = 0})},
      {{"cp", "a", "b", "--streams", "99"}, is(CpArgs{.src = "a", .dst = "b", .streams = 99})},
      {{"cp", "a", "b", "--streams", "+8"}, is(CpArgs{.src = "a", .dst = "b", .streams = 8})},
      {{"cp", "a", "b", "--chunk-mb", "0", "--no-progress", "--json"},
       is(CpArgs{.src = "a", .dst = "b", .chunk_mb = 0, .no_progress = true, .json = true})},
      {{"captures"}, is(CapturesArgs{})},
      {{"captures", "--device", "mac", "--limit", "5"}, is(CapturesArgs{.device = "mac", .limit = 5})},
      {{"captures", "--take", "--device", "mac"}, is(CapturesArgs{.take = true, .device = "mac"})},
  });
  // The device of `clip-sync` is a positional, so `--device mac` is refused there although
  // `captures` takes exactly that. 9 and 30 fall outside the frame range on either side, and
  // 2147483648 is one above the largest 32-bit bitrate. "1e5" shows that exponent notation isn't
  // read as a number. With `cp ./a` the single word fills the source, so the message asks for
  // `<DST>`. `--streams=-1` reaches the number check, while the separate `--seconds -1` is tested
  // just for the option's name.
  check_rows(std::vector<RefusedRow>{
      {{"clip-sync"}, {"<DEVICE>"}},
      {{"clip-sync", "--device", "mac"}, {"unexpected argument '--device' found"}},
      {{"clip-sync", "mac", "--seconds", "-1"}, {"--seconds <SECONDS>"}},
      {{"clip-sync", "mac", "--reconnect-timeout", "x"}, {"invalid value 'x' for '--reconnect-timeout <SECONDS>'"}},
      {{"voice"}, {"<DEVICE>"}},
      {{"voice", "mac", "--mode", "both"}, {"[possible values: mic, speaker, duplex]"}},
      {{"voice", "mac", "--frame-ms", "30"}, {"invalid value '30' for '--frame-ms <FRAME_MS>'", "30 is not in 10..=20"}},
      {{"voice", "mac", "--frame-ms", "9"}, {"9 is not in 10..=20"}},
      {{"voice", "mac", "--bitrate", "2147483648"}, {"invalid value '2147483648' for '--bitrate <BITRATE>'"}},
      {{"voice", "mac", "--bitrate", "1e5"}, {"invalid value '1e5'"}},
      {{"cp", "./a"}, {"<DST>"}},
      {{"cp", "a", "b", "--streams", "eight"}, {"invalid value 'eight' for '--streams <N>'"}},
      {{"cp", "a", "b", "--streams=-1"}, {"invalid value '-1' for '--streams <N>'"}},
      {{"cp", "a", "b", "--chunk-mb", "18446744073709551616"}, {"invalid value '18446744073709551616' for '--chunk-mb <MB>'"}},
      {{"captures", "--limit", "five"}, {"invalid value 'five' for '--limit <LIMIT>'"}},
  });
}

// Here the subcommand is optional: a bare `mcp` is a complete command and gives McpArgs{} with no
// `command`. This differs from groups such as `join`, where the bare word prints a help page and
// exits with 2.
TEST(ArgumentGroups, McpInstall) {
  // A bare `install-claude` must equal a default InstallClaude, so scope and name have to come
  // from the record's defaults when they aren't typed. The scope is stored as the string
  // "project", not as an enum, although the parser limits which strings get in. The path "bin/j8"
  // stays relative in the record, so whoever uses it must decide which directory it is relative
  // to.
  check_rows(std::vector<ParseRow>{
      {{"mcp"}, is(McpArgs{})},
      {{"mcp", "install-claude"}, is(McpArgs{.command = mcp::InstallClaude{}})},
      {{"mcp", "install-claude", "--scope", "project", "--name", "tools", "--dry-run"},
       is(McpArgs{.command = mcp::InstallClaude{InstallArgs{.scope = "project", .name = "tools", .dry_run = true}}})},
      {{"mcp", "install-claude", "--j8-path", "bin/j8"},
       is(McpArgs{.command = mcp::InstallClaude{InstallArgs{.j8_path = std::filesystem::path("bin/j8")}}})},
  });
  // The scope is checked against its list before a record exists, so code that reads the string
  // can expect one of user, local or project from the command line. An unknown word after `mcp` is
  // an error and doesn't fall back to the bare command, even though the subcommand is optional.
  check_rows(std::vector<RefusedRow>{
      {{"mcp", "install-claude", "--scope", "global"}, {"[possible values: user, local, project]"}},
      {{"mcp", "remove"}, {"unrecognized subcommand 'remove'"}},
  });
}

// In `policy`, `connect` and `approvals` the subcommand is optional and `--device` belongs to the
// group, so it may stand on either side of the subcommand's name. `audit` has options but no
// subcommands, which changes how it reports a stray word.
TEST(ArgumentGroups, PolicyAuditConnectApprovals) {
  // Scope and mode are free text here, so "nonsense" and "whatever" reach the handler, which has
  // to judge them. The timeout accepts 0, 901 and the largest unsigned 64-bit value, so a handler
  // that adds to or multiplies it must check the size first. `--since yesterday` and the approval
  // id "7" also stay strings. In `approve` the levels differ: `remember` belongs to Approve, but
  // `key` belongs to ApprovalsArgs even when it is typed after the subcommand.
  check_rows(std::vector<ParseRow>{
      {{"policy"}, is(PolicyArgs{})},
      {{"policy", "show"}, is(PolicyArgs{.command = policy::Show{}})},
      {{"policy", "set", "view", "allow", "--device", "pc"},
       is(PolicyArgs{.command = policy::Set{.scope = "view", .mode = "allow"}, .device = "pc"})},
      {{"policy", "--device", "pc", "set", "view", "allow"},
       is(PolicyArgs{.command = policy::Set{.scope = "view", .mode = "allow"}, .device = "pc"})},
      {{"policy", "set", "nonsense", "whatever"}, is(PolicyArgs{.command = policy::Set{.scope = "nonsense", .mode = "whatever"}})},
      {{"policy", "set", "files", "allow", "--caller", "n1"},
       is(PolicyArgs{.command = policy::Set{.scope = "files", .mode = "allow", .caller = "n1"}})},
      {{"policy", "set", "--caller", "n1", "files", "allow"},
       is(PolicyArgs{.command = policy::Set{.scope = "files", .mode = "allow", .caller = "n1"}})},
      {{"policy", "unset", "view", "--caller", "n1"}, is(PolicyArgs{.command = policy::Unset{.scope = "view", .caller = "n1"}})},
      {{"policy", "timeout", "0"}, is(PolicyArgs{.command = policy::Timeout{.seconds = 0}})},
      {{"policy", "timeout", "901"}, is(PolicyArgs{.command = policy::Timeout{.seconds = 901}})},
      {{"policy", "timeout", "+30"}, is(PolicyArgs{.command = policy::Timeout{.seconds = 30}})},
      {{"policy", "timeout", "18446744073709551615"},
       is(PolicyArgs{.command = policy::Timeout{.seconds = 18446744073709551615ULL}})},
      {{"audit"}, is(AuditArgs{})},
      {{"audit", "--limit", "0"}, is(AuditArgs{.limit = 0})},
      {{"audit", "--since", "yesterday", "--json", "--device", "pc"},
       is(AuditArgs{.device = "pc", .since = "yesterday", .json = true})},
      {{"connect"}, is(ConnectArgs{})},
      {{"connect", "devices", "--json"}, is(ConnectArgs{.command = connect::Devices{}, .json = true})},
      {{"connect", "--json", "devices"}, is(ConnectArgs{.command = connect::Devices{}, .json = true})},
      {{"connect", "status", "--device", "mac"}, is(ConnectArgs{.command = connect::Status{}, .device = "mac"})},
      {{"connect", "enable"}, is(ConnectArgs{.command = connect::Enable{}})},
      {{"connect", "disable"}, is(ConnectArgs{.command = connect::Disable{}})},
      {{"approvals"}, is(ApprovalsArgs{})},
      {{"approvals", "--json"}, is(ApprovalsArgs{.json = true})},
      {{"approvals", "list", "--json"}, is(ApprovalsArgs{.command = approvals::List{}, .json = true})},
      {{"approvals", "deny", "7", "--device", "mac"}, is(ApprovalsArgs{.command = approvals::Deny{.id = "7"}, .device = "mac"})},
      {{"approvals", "--device", "mac", "deny", "7"}, is(ApprovalsArgs{.command = approvals::Deny{.id = "7"}, .device = "mac"})},
      {{"approvals", "approve", "7", "--key", "./approver.key", "--remember"},
       is(ApprovalsArgs{.command = approvals::Approve{.id = "7", .remember = true},
                        .key = std::filesystem::path("./approver.key")})},
      {{"approvals", "approve", "--remember", "42"}, is(ApprovalsArgs{.command = approvals::Approve{.id = "42", .remember = true}})},
      {{"approvals", "approve", "42"}, is(ApprovalsArgs{.command = approvals::Approve{.id = "42"}})},
  });
  // `unset` requires `--caller`, which is optional for `set`. A wrong first word is reported
  // according to the group: `connect on` is an unrecognized subcommand, but `audit list` is an
  // unexpected argument since audit has none. Subcommand names are matched with case, so "Status"
  // and "Approve" fail. `approvals --key` with nothing after it has its own message about the
  // missing value. `deny` has no `--remember`, so that choice exists for approvals alone.
  check_rows(std::vector<RefusedRow>{
      {{"policy", "unset", "view"}, {"--caller <NODE>"}},
      {{"policy", "set", "files"}, {"<MODE>"}},
      {{"policy", "timeout"}, {"<SECONDS>"}},
      {{"policy", "timeout", "-5"}, {"'-5'"}},
      {{"policy", "timeout", "1.5"}, {"invalid value '1.5'"}},
      {{"policy", "timeout", "ten"}, {"invalid value 'ten'"}},
      {{"policy", "timeout", "18446744073709551616"}, {"number too large"}},
      {{"policy", "show", "--caller", "x"}, {"unexpected argument '--caller' found"}},
      {{"policy", "set", "a", "b", "c"}, {"unexpected argument 'c' found"}},
      {{"audit", "list"}, {"unexpected argument 'list' found"}},
      {{"audit", "status", "--json"}, {"unexpected argument 'status' found"}},
      {{"audit", "--limit=-1"}, {"invalid value '-1' for '--limit <LIMIT>'"}},
      {{"connect", "on"}, {"unrecognized subcommand 'on'"}},
      {{"connect", "off"}, {"unrecognized subcommand 'off'"}},
      {{"connect", "enable", "now"}, {"unexpected argument 'now' found"}},
      {{"connect", "Status"}, {"unrecognized subcommand 'Status'"}},
      {{"approvals", "--key"}, {"a value is required for '--key <FILE>' but none was supplied"}},
      {{"approvals", "list", "42"}, {"unexpected argument '42' found"}},
      {{"approvals", "approve"}, {"<ID>"}},
      {{"approvals", "deny"}, {"<ID>"}},
      {{"approvals", "deny", "42", "--remember"}, {"unexpected argument '--remember' found"}},
      {{"approvals", "Approve", "42"}, {"unrecognized subcommand 'Approve'"}},
  });
}

// Bare commands whose subcommand is required print their help instead of
// an error; help pages list what the groups declare, in order.
TEST(ArgumentGroups, HelpPages) {
  // A row gives the words, the output stream, the exit status, texts that must appear and,
  // optionally, texts that must not. A missing subcommand prints help to stderr with status 2,
  // while `--help` goes to stdout with 0. Fragments that run across a line break pin the order,
  // such as signup directly after status. The last list covers hidden names: `stream --help` must
  // not mention host-secret, yet `stream host-secret --help` prints its page. Printed defaults
  // such as 1080p60 must agree with those in the records.
  check_rows(std::vector<PrintRow>{
      {{"join"}, Out::Stderr, 2, {"Usage: j8 join <COMMAND>", "  request ", "  wait ", "  cancel ", "  confirm "}},
      {{"trust"}, Out::Stderr, 2,
       {"  show  Show what a device trusts this computer to do\n", "  ask   Make the device ask each time"}},
      {{"account"}, Out::Stderr, 2,
       {"  status          Is this computer in an J8 account, and is it approved?\n  signup  ",
        "  signout         Remove this computer from its J8 account\n  devices ", "  unlock ",
        // What a change asks for is this computer's own: the account password.
        "(by id, id prefix or name; asks for your password here)\n"}},
      {{"account", "cloud-approver"}, Out::Stderr, 2, {"  approve ", "  revoke "}},
      {{"direct"}, Out::Stderr, 2,
       {"  init  Make THIS computer the owner's computer of a new J8 account (home network only; asks for your password)\n"}},
      {{"approver"}, Out::Stderr, 2, {"  add ", "  list ", "  remove ", "  keygen "}},
      {{"fs"}, Out::Stderr, 2, {"Usage: j8 fs [OPTIONS] <COMMAND>", "  list         List the workspaces on this machine\n",
                               "      --device <NAME>  Talk to this device instead of this machine\n"}},
      {{"service"}, Out::Stderr, 2,
       {"  install    Install and start the background service for the current user\n"
        "  uninstall  Stop and remove the service\n"
        "  status     Show whether the service is installed and running\n"
        "  logs       Show the daemon's log\n"}},
      {{"release"}, Out::Stderr, 2,
       {"  keygen  Create a release signing key (refuses to overwrite) and print the public key\n"
        "  pubkey  Print the public key (base64) of a key file\n"}},
      {{"--help"}, Out::Stdout, 0, {"  approver "}, {"  release ", "voice-analyze"}},
      {{"stream", "--help"}, Out::Stdout, 0,
       {"  displays  List a device's displays, with the `stream_id` to pass to the viewer's `--display` / "
        "`set_display`\n",
        "[default: 1080p60]", "1080p60 (default), 1440p120, 4k60, or any <720|1080|1440|2160>p<fps> / 4k<fps>"},
       {"host-secret"}},
      {{"stream", "host-secret", "--help"}, Out::Stdout, 0,
       {"<ACTION>", "set (password on stdin, or from --file) | exists (exit 0 if stored under either name) | "
                    "migrate | delete (both names)",
        "--file <FILE>", "--out <OUT>", "(`ok <outcome>` / `warn <outcome>`, never a secret)"}},
      {{"stream", "pair", "--help"}, Out::Stdout, 0,
       {"--name <NAME>", "(default: \"<hostname> J8\", kept in the viewer's config)", "--config-dir <CONFIG_DIR>"}},
      {{"stream", "unpair", "--help"}, Out::Stdout, 0, {"  --config-dir <CONFIG_DIR>\n"}},
      {{"awake", "--help"}, Out::Stdout, 0, {"      --device <NAME>\n", "[STATE]"}},
      {{"kill", "--help"}, Out::Stdout, 0, {"Usage: j8 kill [OPTIONS] [on|off]"}},
      {{"account", "signup", "--help"}, Out::Stdout, 0, {"--email <ADDRESS>", "--bootstrap-stdin"}, {"allow-server"}},
      {{"account", "join", "--help"}, Out::Stdout, 0, {"--code-stdin", "--wait"}, {"allow-server"}},
      {{"accounts", "add", "--help"}, Out::Stdout, 0,
       {"      --org-label <ORG_LABEL>\n", "      --region <REGION>\n", "[possible values: claude, codex, gemini, any]"}},
      {{"fs", "create", "--help"}, Out::Stdout, 0,
       {"--local <DIR>", "[default: auto]", "xet (default) or kopia [default: xet] [possible values: xet, kopia]"}},
      {{"voice", "--help"}, Out::Stdout, 0,
       {"[default: mic] [possible values: mic, speaker, duplex]", "--reconnect-timeout <SECONDS>", "[default: 900]"}},
      {{"captures", "--help"}, Out::Stdout, 0, {"      --limit <LIMIT>  [default: 20]\n"}},
      {{"cp", "--help"}, Out::Stdout, 0, {"--streams <N>", "--chunk-mb <MB>", "Parallel streams (default 6; env J8_STREAMS)\n"}},
      {{"service", "logs", "--help"}, Out::Stdout, 0, {"  -f, --follow ", "  -n, --lines <LINES>  How many lines to show first [default: 100]"}},
      {{"release", "sign", "--help"}, Out::Stdout, 0,
       {"- manifest: `manifest.json` (j8 self-update manifest) → `.sig2` under \"j8-update-manifest-v2\\n\"\n",
        "- index:    `index.json` (download page file list) → `.sig2` under \"j8-release-index-v2\\n\"\n"}},
      {{"policy", "--help"}, Out::Stdout, 0,
       {"  set      Set the mode for a scope: view|files|files_write|run|control|agents|admin = "
        "allow|ask|deny|local-only. `files` is reading files, `files_write` writing them\n"}},
      {{"policy", "set", "--help"}, Out::Stdout, 0, {"--caller <NODE>", "--device <NAME>"}},
      {{"mcp", "install-claude", "--help"}, Out::Stdout, 0,
       {"Add this j8 to Claude Code as the MCP server `j8` (runs `claude mcp add --scope user j8 -- <this j8> mcp`)",
        "--j8-path <PATH>", "[default: user] [possible values: user, local, project]"}},
  });
}

}  // namespace
}  // namespace j8::cli::groups_test

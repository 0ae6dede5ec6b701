// Command lines of the nested command sets: the workspace commands, the
// self-test options and the permissions commands.
#include <gtest/gtest.h>

#include "j8/cli/groups/tests/table_support.hpp"

namespace j8::cli::groups_test {
namespace {

using Out = CliOutput::Stream;

FsArgs fs_cmd(FsCommand c) { return FsArgs{.command = std::move(c)}; }

TEST(NestedCommands, Workspace) {
  check_rows(std::vector<ParseRow>{
      {{"fs", "list"}, is(fs_cmd(fs::List{}))},
      {{"fs", "--json", "list"}, is(FsArgs{.command = fs::List{}, .json = true})},
      {{"fs", "list", "--json"}, is(FsArgs{.command = fs::List{}, .json = true})},
      {{"fs", "--device", "mac", "list"}, is(FsArgs{.command = fs::List{}, .device = "mac"})},
      {{"fs", "list", "--device", "mac", "--json"}, is(FsArgs{.command = fs::List{}, .device = "mac", .json = true})},
      {{"fs", "--json", "status", "ws"}, is(FsArgs{.command = fs::Status{.workspace = "ws"}, .json = true})},
      {{"fs", "status", "ws"}, is(fs_cmd(fs::Status{.workspace = "ws"}))},
      {{"fs", "status", "--remote", "ws", "--scan", "--checkout", "co"},
       is(fs_cmd(fs::Status{.workspace = "ws", .scan = true, .remote = true, .checkout = "co"}))},
      {{"fs", "snapshot", "ws", "-m", "a note", "--on-conflict", "fork:alt"},
       is(fs_cmd(fs::Snapshot{.workspace = "ws", .message = "a note", .on_conflict = "fork:alt"}))},
      {{"fs", "snapshot", "ws", "--on-conflict", "anything at all", "--reingest-all", "--message", "m"},
       is(fs_cmd(fs::Snapshot{.workspace = "ws", .message = "m", .on_conflict = "anything at all", .reingest_all = true}))},
      {{"fs", "restore", "ws", "main", "out", "--replace"},
       is(fs_cmd(fs::Restore{.workspace = "ws", .reference = "main", .path = "out", .replace = true}))},
      {{"fs", "fork", "ws", "main", "alt"}, is(fs_cmd(fs::Fork{.workspace = "ws", .src = "main", .dst = "alt"}))},
      {{"fs", "fork", "ws", "main", "alt", "--path", "copy"},
       is(fs_cmd(fs::Fork{.workspace = "ws", .src = "main", .dst = "alt", .path = "copy"}))},
      {{"fs", "diff", "ws", "s1", "s2", "--limit", "+20"}, is(fs_cmd(fs::Diff{.workspace = "ws", .a = "s1", .b = "s2", .limit = 20}))},
      {{"fs", "diff", "ws", "s1", "s2"}, is(fs_cmd(fs::Diff{.workspace = "ws", .a = "s1", .b = "s2"}))},
      {{"fs", "log", "ws"}, is(fs_cmd(fs::Log{.workspace = "ws"}))},
      {{"fs", "log", "ws", "dev", "--limit", "0"}, is(fs_cmd(fs::Log{.workspace = "ws", .reference = "dev", .limit = 0}))},
      {{"fs", "log", "ws", "--limit", "18446744073709551615"},
       is(fs_cmd(fs::Log{.workspace = "ws", .limit = 18446744073709551615ULL}))},
      {{"fs", "heads", "ws"}, is(fs_cmd(fs::Heads{.workspace = "ws"}))},
      {{"fs", "gc", "ws"}, is(fs_cmd(fs::Gc{.workspace = "ws"}))},
      {{"fs", "gc", "ws", "--dry-run", "--keep-days", "30", "--keep-last", "3"},
       is(fs_cmd(fs::Gc{.workspace = "ws", .dry_run = true, .keep_last = 3, .keep_days = 30}))},
      {{"fs", "verify", "ws", "--deep"}, is(fs_cmd(fs::Verify{.workspace = "ws", .deep = true}))},
      {{"fs", "sync", "ws", "off", "--checkout", "main"},
       is(fs_cmd(fs::Sync{.workspace = "ws", .state = "off", .checkout = "main"}))},
      {{"fs", "sync", "ws", "on"}, is(fs_cmd(fs::Sync{.workspace = "ws", .state = "on"}))},
      {{"fs", "recovery", "ws", "--reader", "--out", "bundle.txt"},
       is(fs_cmd(fs::Recovery{.workspace = "ws", .reader = true, .out = "bundle.txt"}))},
      {{"fs", "recovery", "ws"}, is(fs_cmd(fs::Recovery{.workspace = "ws"}))},
      {{"fs", "keys", "ws", "drop-old"}, is(fs_cmd(fs::Keys{.workspace = "ws", .action = "drop-old"}))},
      {{"fs", "keys", "ws", "device-key"}, is(fs_cmd(fs::Keys{.workspace = "ws", .action = "device-key"}))},
      {{"fs", "credentials", "ws"}, is(fs_cmd(fs::Credentials{.workspace = "ws"}))},
      {{"fs", "credentials", "ws", "--credentials-stdin"},
       is(fs_cmd(fs::Credentials{.workspace = "ws", .credentials_stdin = true}))},
      {{"fs", "forget", "ws"}, is(fs_cmd(fs::Forget{.workspace = "ws"}))},
  });
  check_rows(std::vector<RefusedRow>{
      {{"fs", "--json"}, {}},
      {{"fs", "--device"}, {"a value is required for '--device <NAME>' but none was supplied"}},
      {{"fs", "frobnicate"}, {"unrecognized subcommand 'frobnicate'"}},
      {{"fs", "Status", "ws"}, {"unrecognized subcommand 'Status'"}},
      {{"fs", "list", "extra"}, {"unexpected argument 'extra' found"}},
      {{"fs", "status"}, {"<WORKSPACE>"}},
      {{"fs", "restore", "ws", "main"}, {"<PATH>"}},
      {{"fs", "diff", "ws", "s1", "s2", "--limit=-1"}, {"invalid value '-1' for '--limit <LIMIT>'"}},
      {{"fs", "diff", "ws", "s1", "s2", "--limit", "1.5"}, {"invalid value '1.5'"}},
      {{"fs", "diff", "ws", "s1", "s2", "--limit", "x"}, {"invalid value 'x'"}},
      {{"fs", "log", "ws", "--limit", "18446744073709551616"}, {"invalid value '18446744073709551616'"}},
      {{"fs", "gc", "ws", "--keep-days", "18446744073709551616"}, {"--keep-days <KEEP_DAYS>"}},
      {{"fs", "gc", "ws", "--keep-last", "+"}, {"invalid value '+' for '--keep-last <KEEP_LAST>'"}},
      {{"fs", "sync", "ws"}, {"<STATE>"}},
      {{"fs", "sync", "ws", "On"}, {"[possible values: on, off]"}},
      {{"fs", "keys", "ws", "rotate"}, {"[possible values: new-epoch, reseal, drop-old, device-key]"}},
      {{"fs", "recovery", "ws", "--out"}, {"a value is required for '--out <FILE>'"}},
      {{"fs", "heads"}, {"<WORKSPACE>"}},
      {{"fs", "forget"}, {"<WORKSPACE>"}},
      {{"fs", "verify", "ws", "--deep=1"}, {"unexpected value '1' for '--deep' found"}},
  });
  check_rows(std::vector<PrintRow>{
      {{"fs", "log", "--help"}, Out::Stdout, 0, {"Usage: j8 fs log [OPTIONS] <WORKSPACE> [REFERENCE]", "[default: main]"}},
      {{"fs", "keys", "--help"}, Out::Stdout, 0, {"[possible values: new-epoch, reseal, drop-old, device-key]"}},
      {{"fs", "snapshot", "--help"}, Out::Stdout, 0, {"  -m, --message <MESSAGE>", "--on-conflict <POLICY>"}},
  });
}

TEST(NestedCommands, Selftest) {
  check_rows(std::vector<ParseRow>{
      {{"selftest", "--peer", "mac"}, is(SelftestArgs{.peer = "mac"})},
      {{"selftest", "--peer", "mac", "--full", "--json", "--allow-kill-test", "--kill-wait", "0", "--keep-dir", "rel/ev"},
       is(SelftestArgs{.peer = "mac",
                       .full = true,
                       .json = true,
                       .allow_kill_test = true,
                       .kill_wait = 0,
                       .keep_dir = std::filesystem::path("rel/ev")})},
      {{"selftest", "--peer", "mac", "--quick"}, is(SelftestArgs{.peer = "mac", .quick = true})},
      {{"selftest", "--peer", "mac", "--kill-wait", "18446744073709551615"},
       is(SelftestArgs{.peer = "mac", .kill_wait = 18446744073709551615ULL})},
      {{"selftest", "--peer", "mac", "--file-mb", "512"}, is(SelftestArgs{.peer = "mac", .file_mb = 512})},
      {{"selftest", "--peer", "mac", "--file-mb", "+7"}, is(SelftestArgs{.peer = "mac", .file_mb = 7})},
      // Each value is split at every comma; pieces are kept as typed.
      {{"selftest", "--peer", "mac", "--include", "clip,,voice"},
       is(SelftestArgs{.peer = "mac", .include = {"clip", "", "voice"}})},
      {{"selftest", "--peer", "mac", "--include", "info,doctor", "--include", "run"},
       is(SelftestArgs{.peer = "mac", .include = {"info", "doctor", "run"}})},
      {{"selftest", "--peer", "mac", "--include", "a, B"}, is(SelftestArgs{.peer = "mac", .include = {"a", " B"}})},
  });
  check_rows(std::vector<RefusedRow>{
      {{"selftest"}, {"--peer <DEVICE>"}},
      {{"selftest", "--peer", "mac", "--quick", "--full"}, {"the argument '--quick' cannot be used with '--full'"}},
      {{"selftest", "--peer", "mac", "--full", "--quick"}, {"the argument '--full' cannot be used with '--quick'"}},
      {{"selftest", "--peer", "mac", "--file-mb", "0"}, {"0 is not in 1..=512"}},
      {{"selftest", "--peer", "mac", "--file-mb", "513"}, {"513 is not in 1..=512"}},
      {{"selftest", "--peer", "mac", "--file-mb=-1"}, {"-1 is not in 1..=512"}},
      {{"selftest", "--peer", "mac", "--kill-wait", "1.5"}, {"invalid value '1.5' for '--kill-wait <SECONDS>'"}},
      {{"selftest", "--peer", "mac", "--kill-wait=-1"}, {"invalid value '-1'"}},
  });
  check_rows(std::vector<PrintRow>{
      {{"selftest", "--help"}, Out::Stdout, 0,
       {"--include <CHECKS>", "--kill-wait <SECONDS>", "[default: 120]", "--file-mb <MIB>", "[default: 1]", "--keep-dir <DIR>"}},
  });
}

TEST(NestedCommands, Permissions) {
  check_rows(std::vector<ParseRow>{
      {{"permissions"}, is(PermissionsArgs{})},
      {{"permissions", "status", "--json"}, is(PermissionsArgs{.command = permissions::Status{}, .json = true})},
      {{"permissions", "request"}, is(PermissionsArgs{.command = permissions::Request{}})},
      {{"permissions", "request", "--only", "accessibility"},
       is(PermissionsArgs{.command = permissions::Request{.only = "accessibility"}})},
      {{"permissions", "request", "--only", "camera"}, is(PermissionsArgs{.command = permissions::Request{.only = "camera"}})},
      {{"permissions", "--device", "mac", "request"}, is(PermissionsArgs{.command = permissions::Request{}, .device = "mac"})},
      {{"permissions", "request", "--device", "mac"}, is(PermissionsArgs{.command = permissions::Request{}, .device = "mac"})},
  });
  check_rows(std::vector<RefusedRow>{
      {{"permissions", "request", "screen_recording"}, {"unexpected argument 'screen_recording' found"}},
      {{"permissions", "status", "--only", "accessibility"}, {"unexpected argument '--only' found"}},
      {{"permissions", "request", "--only"}, {"a value is required for '--only <WHICH>'"}},
      {{"permissions", "grant"}, {"unrecognized subcommand 'grant'"}},
  });
}

}  // namespace
}  // namespace j8::cli::groups_test

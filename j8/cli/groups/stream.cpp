// Argument groups of `j8 stream`.
#include "j8/cli/groups/rows.hpp"

namespace j8::cli::groups {

template <>
const Table<StreamArgs>& table<StreamArgs>() {
  using R = StreamArgs;
  static const Table<R> t{"StreamArgs", {
      arg(&R::device, "device").positional()
          .help("The device to stream from (it must run the V8 Edavid ariz; see `j8 devices`)"),
      arg(&R::quality, "quality").default_value("1080p60")
          .help("1080p60 (default), 1440p120, 4k60, or any <720|1080|1440|2160>p<fps> / 4k<fps>"),
      arg(&R::app, "app").default_value("Desktop").help("Which app on the host to stream"),
      arg(&R::dry_run, "dry_run")
          .help("Check everything and print the J8 viewer command without starting it"),
  }};
  return t;
}

template <>
const Table<PairArgs>& table<PairArgs>() {
  using R = PairArgs;
  static const Table<R> t{"PairArgs", {
      arg(&R::device, "device").positional()
          .help("The device whose V8 Edavid ariz to pair with (see `j8 devices`)"),
      arg(&R::name, "name")
          .help("The name this machine gets in the host's client list (default: \"<hostname> J8\", "
                "kept in the viewer's config)"),
      arg(&R::force, "force").help("Pair again even if this machine already looks paired"),
      arg(&R::config_dir, "config_dir")
          .help("The viewer's config directory (default: the viewer's own; env J8_STREAM_VIEW_CONFIG)"),
      arg(&R::json, "json")
          .help("Print one JSON object instead of text (for apps): {ok, device, already_paired, name} "
                "or {ok:false, error, message}"),
  }};
  return t;
}

template <>
const Table<UnpairArgs>& table<UnpairArgs>() {
  using R = UnpairArgs;
  static const Table<R> t{"UnpairArgs", {
      arg(&R::device, "device").positional().help("The device whose V8 Edavid ariz to unpair from"),
      arg(&R::uuid, "uuid")
          .help("Remove this host-side client id instead of this machine's own entry (stale pairings; "
                "see `j8 stream clients`)"),
      arg(&R::name, "name")
          .help("Remove the host-side client with this exact name (with --uuid: the name the id must have)"),
      arg(&R::forget_identity, "forget_identity")
          .help("Also delete this machine's viewer identity (a new one is generated on the next pairing)"),
      arg(&R::keep_local, "keep_local")
          .help("Only remove the host-side entry; keep the pinned host certificate here"),
      arg(&R::config_dir, "config_dir"),
      arg(&R::json, "json")
          .help("Print one JSON object instead of text (for apps): {ok, device, removed: bool, "
                "forgot_local: bool} or {ok:false, error, message}"),
  }};
  return t;
}

template <>
const Table<ClientsArgs>& table<ClientsArgs>() {
  using R = ClientsArgs;
  static const Table<R> t{"ClientsArgs", {arg(&R::device, "device").positional()}};
  return t;
}

template <>
const Table<DisplaysArgs>& table<DisplaysArgs>() {
  using R = DisplaysArgs;
  static const Table<R> t{"DisplaysArgs", {
      arg(&R::device, "device").positional(),
      arg(&R::find, "find")
          .help("Look one display up by stream_id, id or name and print only it (exit status 1 when "
                "there is no such display)"),
      arg(&R::json, "json")
          .help("Print the JSON exactly as `GET /v1/displays` returns it (with --find: the one matching "
                "object)"),
  }};
  return t;
}

template <>
const Table<HostSecretArgs>& table<HostSecretArgs>() {
  using R = HostSecretArgs;
  static const Table<R> t{"HostSecretArgs", {
      arg(&R::action, "action").positional()
          .help("set (password on stdin, or from --file) | exists (exit 0 if stored under either name) "
                "| migrate | delete (both names)"),
      arg(&R::file, "file")
          .help("With `set`: read the password from this file and delete the file afterwards (so an "
                "installer running in a session that cannot reach the Windows Credential Manager, such "
                "as OpenSSH, can hand the password to a one-shot interactive task)"),
      arg(&R::out, "out")
          .help("With `migrate`: also write the one-line result (`ok <outcome>` / `warn <outcome>`, "
                "never a secret) to this file, so an installer that ran the command in another session "
                "can read it"),
  }};
  return t;
}

template <>
const Table<StreamCmd>& table<StreamCmd>() {
  using R = StreamCmd;
  static const Table<R> t{"StreamCmd", {
      embed(&R::args),
      subcommands(&R::command),
  }};
  return t;
}

}  // namespace j8::cli::groups

namespace j8::cli {

J8_CLI_FROM_TABLE(StreamArgs)
J8_CLI_FROM_TABLE(PairArgs)
J8_CLI_FROM_TABLE(UnpairArgs)
J8_CLI_FROM_TABLE(ClientsArgs)
J8_CLI_FROM_TABLE(DisplaysArgs)
J8_CLI_FROM_TABLE(HostSecretArgs)
J8_CLI_FROM_TABLE(StreamCmd)

std::vector<Sub> SubcommandSet<StreamSubcommand>::subs() {
  return {
      {"pair",
       "Pair this machine with a device's V8 Edavid ariz (generates the PIN, the host asks its owner "
       "to approve). Safe to repeat"},
      {"unpair", "Remove this machine's pairing from the device's V8 Edavid ariz (and forget it here)"},
      {"clients", "List the clients paired with a device's V8 Edavid ariz"},
      {"displays",
       "List a device's displays, with the `stream_id` to pass to the viewer's `--display` / "
       "`set_display`"},
      {"host-secret",
       "Store, check or remove the V8 Edavid ariz's admin password in the OS keystore (installers "
       "only; the password is read from stdin)",
       true},
  };
}

}  // namespace j8::cli

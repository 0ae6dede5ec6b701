// Argument groups of `j8 fs`, the workspace commands.
#include "j8/cli/groups/rows.hpp"

namespace j8::cli::groups {

// Which storage is named (a folder, or an endpoint with a bucket) is the
// workspace command's check, so every wrong combination gets its one text.
template <>
const Table<CreateArgs>& table<CreateArgs>() {
  using R = CreateArgs;
  static const Table<R> t{"CreateArgs", {
      arg(&R::name, "name").positional(),
      arg(&R::folder, "folder").positional().help("The folder to keep in sync (created if missing)"),
      arg(&R::local, "local").value_name("DIR")
          .help("Store in this folder (a disk, a NAS mount) instead of a bucket"),
      arg(&R::endpoint, "endpoint")
          .help("S3-compatible endpoint, e.g. https://<account>.r2.cloudflarestorage.com"),
      arg(&R::bucket, "bucket"),
      arg(&R::region, "region").default_value("auto"),
      arg(&R::allow_http, "allow_http")
          .help("Allow a plain http endpoint (a server on this machine or a private network)"),
      arg(&R::prefix, "prefix").help("Folder inside the bucket (default: generated)"),
      arg(&R::engine, "engine").default_value("xet").possible_values({"xet", "kopia"})
          .help("xet (default) or kopia"),
      arg(&R::credentials_stdin, "credentials_stdin")
          .help("Read the credentials (access key id, secret, optional session token: one per line) "
                "from stdin"),
  }};
  return t;
}

template <>
const Table<fs::JoinArgs>& table<fs::JoinArgs>() {
  using R = fs::JoinArgs;
  static const Table<R> t{"JoinArgs", {
      arg(&R::name, "name").positional(),
      arg(&R::folder, "folder").positional(),
      arg(&R::bundle, "bundle").help("The bundle file written by `j8 fs recovery --out`"),
      arg(&R::local, "local").value_name("DIR")
          .help("The folder or bucket the workspace lives in (same options as create)"),
      arg(&R::endpoint, "endpoint"),
      arg(&R::bucket, "bucket"),
      arg(&R::region, "region").default_value("auto"),
      arg(&R::allow_http, "allow_http"),
      arg(&R::prefix, "prefix")
          .help("The workspace's folder inside the bucket (printed by `j8 fs recovery`)"),
      arg(&R::engine, "engine").default_value("xet").possible_values({"xet", "kopia"}),
      arg(&R::credentials_stdin, "credentials_stdin"),
  }};
  return t;
}

template <>
const Table<fs::Status>& table<fs::Status>() {
  using R = fs::Status;
  static const Table<R> t{"Status", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::scan, "scan").help("Compare the folder with the head (reads the folder)"),
      arg(&R::remote, "remote").help("Also read the heads from the bucket"),
      arg(&R::checkout, "checkout"),
  }};
  return t;
}

template <>
const Table<fs::Snapshot>& table<fs::Snapshot>() {
  using R = fs::Snapshot;
  static const Table<R> t{"Snapshot", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::message, "message").short_name('m'),
      arg(&R::checkout, "checkout"),
      arg(&R::on_conflict, "on_conflict").value_name("POLICY")
          .help("If another writer moved the head: fail (default), overwrite, or fork:<new head name>"),
      arg(&R::reingest_all, "reingest_all")
          .help("Write every file again (after a key rotation, to move all content to the new key; "
                "kopia workspaces need it)"),
  }};
  return t;
}

template <>
const Table<fs::Restore>& table<fs::Restore>() {
  using R = fs::Restore;
  static const Table<R> t{"Restore", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::reference, "reference").positional().help("A head name or snapshot id"),
      arg(&R::path, "path").positional(),
      arg(&R::replace, "replace")
          .help("Swap with a populated folder (the old contents are kept beside it as `.j8fs-trash-*`)"),
  }};
  return t;
}

template <>
const Table<fs::Fork>& table<fs::Fork>() {
  using R = fs::Fork;
  static const Table<R> t{"Fork", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::src, "src").positional(),
      arg(&R::dst, "dst").positional(),
      arg(&R::path, "path"),
  }};
  return t;
}

template <>
const Table<fs::Diff>& table<fs::Diff>() {
  using R = fs::Diff;
  static const Table<R> t{"Diff", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::a, "a").positional(),
      arg(&R::b, "b").positional(),
      arg(&R::limit, "limit"),
  }};
  return t;
}

template <>
const Table<fs::Log>& table<fs::Log>() {
  using R = fs::Log;
  static const Table<R> t{"Log", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::reference, "reference").positional().default_value("main"),
      arg(&R::limit, "limit"),
  }};
  return t;
}

template <>
const Table<fs::Heads>& table<fs::Heads>() {
  using R = fs::Heads;
  static const Table<R> t{"Heads", {arg(&R::workspace, "workspace").positional()}};
  return t;
}

template <>
const Table<fs::Gc>& table<fs::Gc>() {
  using R = fs::Gc;
  static const Table<R> t{"Gc", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::dry_run, "dry_run"),
      arg(&R::keep_last, "keep_last"),
      arg(&R::keep_days, "keep_days"),
  }};
  return t;
}

template <>
const Table<fs::Verify>& table<fs::Verify>() {
  using R = fs::Verify;
  static const Table<R> t{"Verify", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::deep, "deep").help("Download and authenticate every object"),
  }};
  return t;
}

template <>
const Table<fs::Sync>& table<fs::Sync>() {
  using R = fs::Sync;
  static const Table<R> t{"Sync", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::state, "state").positional().possible_values({"on", "off"}),
      arg(&R::checkout, "checkout"),
  }};
  return t;
}

template <>
const Table<fs::Recovery>& table<fs::Recovery>() {
  using R = fs::Recovery;
  static const Table<R> t{"Recovery", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::reader, "reader").help("The other device can read but not publish"),
      arg(&R::out, "out").value_name("FILE")
          .help("Write the bundle (base64) to this file; the secret is printed"),
  }};
  return t;
}

template <>
const Table<fs::Keys>& table<fs::Keys>() {
  using R = fs::Keys;
  static const Table<R> t{"Keys", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::action, "action").positional()
          .possible_values({"new-epoch", "reseal", "drop-old", "device-key"}),
  }};
  return t;
}

template <>
const Table<fs::Credentials>& table<fs::Credentials>() {
  using R = fs::Credentials;
  static const Table<R> t{"Credentials", {
      arg(&R::workspace, "workspace").positional(),
      arg(&R::credentials_stdin, "credentials_stdin"),
  }};
  return t;
}

template <>
const Table<fs::Forget>& table<fs::Forget>() {
  using R = fs::Forget;
  static const Table<R> t{"Forget", {arg(&R::workspace, "workspace").positional()}};
  return t;
}

// `--device` and `--json` are global: accepted before or after the
// subcommand and its arguments.
template <>
const Table<FsArgs>& table<FsArgs>() {
  using R = FsArgs;
  static const Table<R> t{"FsArgs", {
      subcommands(&R::command),
      arg(&R::device, "device").value_name("NAME").global()
          .help("Talk to this device instead of this machine"),
      arg(&R::json, "json").global().help("Print JSON"),
  }};
  return t;
}

}  // namespace j8::cli::groups

namespace j8::cli {

J8_CLI_FROM_TABLE(CreateArgs)
J8_CLI_FROM_TABLE(fs::JoinArgs)
J8_CLI_FROM_TABLE(fs::Status)
J8_CLI_FROM_TABLE(fs::Snapshot)
J8_CLI_FROM_TABLE(fs::Restore)
J8_CLI_FROM_TABLE(fs::Fork)
J8_CLI_FROM_TABLE(fs::Diff)
J8_CLI_FROM_TABLE(fs::Log)
J8_CLI_FROM_TABLE(fs::Heads)
J8_CLI_FROM_TABLE(fs::Gc)
J8_CLI_FROM_TABLE(fs::Verify)
J8_CLI_FROM_TABLE(fs::Sync)
J8_CLI_FROM_TABLE(fs::Recovery)
J8_CLI_FROM_TABLE(fs::Keys)
J8_CLI_FROM_TABLE(fs::Credentials)
J8_CLI_FROM_TABLE(fs::Forget)
J8_CLI_FROM_TABLE(FsArgs)

std::vector<Sub> SubcommandSet<FsCommand>::subs() {
  return {
      {"list", "List the workspaces on this machine"},
      {"create",
       "Create a workspace: a folder kept in sync, encrypted, with a storage folder or an "
       "S3-compatible bucket"},
      {"join", "Join a workspace that exists elsewhere with a recovery bundle (from `j8 fs recovery`)"},
      {"status", "Show a workspace: heads, sync state, optionally what changed in the folder"},
      {"snapshot", "Save the folder's current state as a new snapshot and move the head"},
      {"restore", "Write a head or snapshot into a new (or empty) folder"},
      {"fork", "Copy a head pointer (no data moves); with --path also write the files into a new folder"},
      {"diff", "What changed between two heads or snapshots"},
      {"log", "History of a head"},
      {"heads", "List the heads (branches)"},
      {"gc", "Garbage collection: data nothing uses for 7 days is deleted"},
      {"verify", "Check the stored data against the signed history"},
      {"sync", "Turn automatic background snapshots on or off"},
      {"recovery", "Create a recovery bundle so another device can join. Prints the one-time secret"},
      {"keys", "Key management: new-epoch, reseal, drop-old, device-key"},
      {"credentials",
       "Replace the storage credentials of a workspace (read from stdin or a hidden prompt)"},
      {"forget", "Remove a workspace from this machine (the stored copy in the bucket is untouched)"},
  };
}

}  // namespace j8::cli

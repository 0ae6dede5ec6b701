// Records of `j8 fs`, the workspace commands. Storage credentials are never
// fields here: they come from stdin or a hidden prompt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace j8::cli {

// `j8 fs create`. Which storage is named (local, or endpoint with bucket) is
// checked by the workspace command, not by the parser.
struct CreateArgs {
  std::string name;
  std::string folder;
  std::optional<std::string> local;
  std::optional<std::string> endpoint;
  std::optional<std::string> bucket;
  std::string region = "auto";
  bool allow_http = false;
  std::optional<std::string> prefix;
  std::string engine = "xet";  // xet or kopia
  bool credentials_stdin = false;
  bool operator==(const CreateArgs&) const = default;
};

namespace fs {

// `j8 fs join` (not `j8 join` nor `j8 account join`).
struct JoinArgs {
  std::string name;
  std::string folder;
  std::string bundle;
  std::optional<std::string> local;
  std::optional<std::string> endpoint;
  std::optional<std::string> bucket;
  std::string region = "auto";
  bool allow_http = false;
  std::string prefix;
  std::string engine = "xet";
  bool credentials_stdin = false;
  bool operator==(const JoinArgs&) const = default;
};

struct List {
  bool operator==(const List&) const = default;
};
struct Create : CreateArgs {
  bool operator==(const Create&) const = default;
};
struct Join : JoinArgs {
  bool operator==(const Join&) const = default;
};
struct Status {
  std::string workspace;
  bool scan = false;
  bool remote = false;
  std::optional<std::string> checkout;
  bool operator==(const Status&) const = default;
};
struct Snapshot {
  std::string workspace;
  std::optional<std::string> message;
  std::optional<std::string> checkout;
  std::optional<std::string> on_conflict;  // fail (absent), overwrite or fork:<head>
  bool reingest_all = false;
  bool operator==(const Snapshot&) const = default;
};
struct Restore {
  std::string workspace;
  std::string reference;
  std::string path;
  bool replace = false;
  bool operator==(const Restore&) const = default;
};
struct Fork {
  std::string workspace;
  std::string src;
  std::string dst;
  std::optional<std::string> path;
  bool operator==(const Fork&) const = default;
};
struct Diff {
  std::string workspace;
  std::string a;
  std::string b;
  std::optional<std::size_t> limit;
  bool operator==(const Diff&) const = default;
};
struct Log {
  std::string workspace;
  std::string reference = "main";
  std::optional<std::size_t> limit;
  bool operator==(const Log&) const = default;
};
struct Heads {
  std::string workspace;
  bool operator==(const Heads&) const = default;
};
struct Gc {
  std::string workspace;
  bool dry_run = false;
  std::optional<std::size_t> keep_last;
  std::optional<std::uint64_t> keep_days;
  bool operator==(const Gc&) const = default;
};
struct Verify {
  std::string workspace;
  bool deep = false;
  bool operator==(const Verify&) const = default;
};
struct Sync {
  std::string workspace;
  std::string state;  // on or off
  std::optional<std::string> checkout;
  bool operator==(const Sync&) const = default;
};
struct Recovery {
  std::string workspace;
  bool reader = false;
  std::optional<std::string> out;
  bool operator==(const Recovery&) const = default;
};
struct Keys {
  std::string workspace;
  std::string action;  // new-epoch, reseal, drop-old or device-key
  bool operator==(const Keys&) const = default;
};
struct Credentials {
  std::string workspace;
  bool credentials_stdin = false;
  bool operator==(const Credentials&) const = default;
};
struct Forget {
  std::string workspace;
  bool operator==(const Forget&) const = default;
};

}  // namespace fs

// Alternatives in help order.
using FsCommand =
    std::variant<fs::List, fs::Create, fs::Join, fs::Status, fs::Snapshot, fs::Restore,
                 fs::Fork, fs::Diff, fs::Log, fs::Heads, fs::Gc, fs::Verify, fs::Sync,
                 fs::Recovery, fs::Keys, fs::Credentials, fs::Forget>;

struct FsArgs {
  FsCommand command;
  std::optional<std::string> device;
  bool json = false;
  bool operator==(const FsArgs&) const = default;
};

}  // namespace j8::cli

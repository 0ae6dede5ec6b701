// Records of `j8 stream`: the watch options, the pairing subcommands and the
// hidden host-secret subcommand.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

namespace j8::cli {

struct StreamArgs {
  std::optional<std::string> device;
  std::string quality = "1080p60";
  std::string app = "Desktop";
  bool dry_run = false;
  bool operator==(const StreamArgs&) const = default;
};

struct PairArgs {
  std::string device;
  std::optional<std::string> name;
  bool force = false;
  std::optional<std::filesystem::path> config_dir;
  bool json = false;
  bool operator==(const PairArgs&) const = default;
};

struct UnpairArgs {
  std::string device;
  std::optional<std::string> uuid;
  std::optional<std::string> name;
  bool forget_identity = false;
  bool keep_local = false;
  std::optional<std::filesystem::path> config_dir;
  bool json = false;
  bool operator==(const UnpairArgs&) const = default;
};

struct ClientsArgs {
  std::string device;
  bool operator==(const ClientsArgs&) const = default;
};

struct DisplaysArgs {
  std::string device;
  std::optional<std::string> find;
  bool json = false;
  bool operator==(const DisplaysArgs&) const = default;
};

struct HostSecretArgs {
  std::string action;
  std::optional<std::filesystem::path> file;
  std::optional<std::filesystem::path> out;
  bool operator==(const HostSecretArgs&) const = default;
};

// One alternative per subcommand, in help order: pair, unpair, clients,
// displays, host-secret.
using StreamSubcommand =
    std::variant<PairArgs, UnpairArgs, ClientsArgs, DisplaysArgs, HostSecretArgs>;

struct StreamCmd {
  StreamArgs args;
  std::optional<StreamSubcommand> command;  // absent: stream from args.device
  bool operator==(const StreamCmd&) const = default;
};

}  // namespace j8::cli

// Records of the commands that look after a machine's security settings and
// reachability: mcp, policy, audit, connect, approvals, permissions, selftest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace j8::cli {

struct InstallArgs {
  std::string scope = "user";  // user, local or project
  std::string name = "j8";
  std::optional<std::filesystem::path> j8_path;  // absent: the running program
  bool dry_run = false;
  bool operator==(const InstallArgs&) const = default;
};

namespace mcp {
struct InstallClaude : InstallArgs {
  bool operator==(const InstallClaude&) const = default;
};
}  // namespace mcp

using McpCommand = std::variant<mcp::InstallClaude>;

struct McpArgs {
  std::optional<McpCommand> command;  // absent: serve MCP on stdio
  bool operator==(const McpArgs&) const = default;
};

namespace policy {
struct Show {
  bool operator==(const Show&) const = default;
};
struct Set {
  std::string scope;
  std::string mode;
  std::optional<std::string> caller;  // absent: everyone
  bool operator==(const Set&) const = default;
};
struct Unset {
  std::string scope;
  std::string caller;
  bool operator==(const Unset&) const = default;
};
// The daemon refuses values outside 1-900; the parser takes any u64.
struct Timeout {
  std::uint64_t seconds = 0;
  bool operator==(const Timeout&) const = default;
};
}  // namespace policy

using PolicyCommand = std::variant<policy::Show, policy::Set, policy::Unset, policy::Timeout>;

struct PolicyArgs {
  std::optional<PolicyCommand> command;  // absent: show
  std::optional<std::string> device;
  bool operator==(const PolicyArgs&) const = default;
};

struct AuditArgs {
  std::optional<std::string> device;
  std::size_t limit = 20;
  std::optional<std::string> since;  // passed to the daemon unchanged
  bool json = false;
  bool operator==(const AuditArgs&) const = default;
};

namespace connect {
struct Status {
  bool operator==(const Status&) const = default;
};
struct Enable {
  bool operator==(const Enable&) const = default;
};
struct Disable {
  bool operator==(const Disable&) const = default;
};
struct Devices {
  bool operator==(const Devices&) const = default;
};
}  // namespace connect

using ConnectCommand =
    std::variant<connect::Status, connect::Enable, connect::Disable, connect::Devices>;

struct ConnectArgs {
  std::optional<ConnectCommand> command;  // absent: status
  std::optional<std::string> device;
  bool json = false;
  bool operator==(const ConnectArgs&) const = default;
};

namespace approvals {
struct List {
  bool operator==(const List&) const = default;
};
struct Approve {
  std::string id;
  bool remember = false;
  bool operator==(const Approve&) const = default;
};
struct Deny {
  std::string id;
  bool operator==(const Deny&) const = default;
};
}  // namespace approvals

using ApprovalsCommand = std::variant<approvals::List, approvals::Approve, approvals::Deny>;

struct ApprovalsArgs {
  std::optional<ApprovalsCommand> command;  // absent: list
  std::optional<std::string> device;
  bool json = false;
  std::optional<std::filesystem::path> key;
  bool operator==(const ApprovalsArgs&) const = default;
};

namespace permissions {
struct Status {
  bool operator==(const Status&) const = default;
};
struct Request {
  std::optional<std::string> only;  // absent: every missing permission
  bool operator==(const Request&) const = default;
};
}  // namespace permissions

using PermissionsCommand = std::variant<permissions::Status, permissions::Request>;

struct PermissionsArgs {
  std::optional<PermissionsCommand> command;  // absent: status
  std::optional<std::string> device;
  bool json = false;
  bool operator==(const PermissionsArgs&) const = default;
};

struct SelftestArgs {
  std::string peer;
  bool quick = false;
  bool full = false;
  bool json = false;
  std::vector<std::string> include;  // pieces of every --include, split at commas
  bool allow_kill_test = false;
  std::uint64_t kill_wait = 120;
  std::optional<std::filesystem::path> keep_dir;
  std::uint32_t file_mb = 1;  // 1..=512
  bool operator==(const SelftestArgs&) const = default;
};

}  // namespace j8::cli

// Records of `j8 accounts`, `j8 exec` and `j8 approver`. API keys are never
// fields here: `accounts add` reads them from stdin or a hidden prompt.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace j8::cli {

// `j8 accounts add`.
struct AddArgs {
  std::string tool;  // claude, codex, gemini or any
  std::string label;
  std::optional<std::string> provider;
  std::optional<std::string> auth;  // subscription_login, api_key or cloud_profile
  std::optional<std::string> org_label;
  std::optional<std::string> org_id;
  std::optional<std::string> workspace_label;
  std::optional<std::string> workspace_id;
  std::optional<std::string> project_label;
  std::optional<std::string> project_id;
  std::optional<std::string> base_url;
  std::optional<std::string> profile;
  std::optional<std::string> region;
  std::optional<std::string> gcp_project;
  std::optional<std::string> key_env;
  std::optional<std::string> base_url_env;
  bool key_stdin = false;
  bool operator==(const AddArgs&) const = default;
};

namespace accounts {
struct List {
  bool json = false;
  bool operator==(const List&) const = default;
};
struct Add : AddArgs {
  bool operator==(const Add&) const = default;
};
struct Remove {
  std::string id;
  bool operator==(const Remove&) const = default;
};
struct Use {
  std::string id;
  bool operator==(const Use&) const = default;
};
struct Share {
  std::string id;
  std::string to;
  bool operator==(const Share&) const = default;
};
}  // namespace accounts

// Alternatives in help order: list, add, remove, use, share.
using AccountsCommand = std::variant<accounts::List, accounts::Add, accounts::Remove,
                                     accounts::Use, accounts::Share>;

struct AccountsArgs {
  std::optional<AccountsCommand> command;  // absent: list
  std::optional<std::string> device;
  bool operator==(const AccountsArgs&) const = default;
};

// `j8 exec --account <ID> -- <CMD>...`.
struct ExecArgs {
  std::string account;
  std::vector<std::string> cmd;  // the command, then its arguments
  bool operator==(const ExecArgs&) const = default;
};

namespace approver {
struct Add {
  std::string pubkey;
  std::string label;
  bool operator==(const Add&) const = default;
};
struct List {
  std::optional<std::string> device;
  bool operator==(const List&) const = default;
};
struct Remove {
  std::string fingerprint;
  bool operator==(const Remove&) const = default;
};
struct Keygen {
  std::filesystem::path out;
  bool operator==(const Keygen&) const = default;
};
}  // namespace approver

// Alternatives in help order: add, list, remove, keygen.
using ApproverCommand =
    std::variant<approver::Add, approver::List, approver::Remove, approver::Keygen>;

struct ApproverArgs {
  ApproverCommand command;
  bool operator==(const ApproverArgs&) const = default;
};

}  // namespace j8::cli

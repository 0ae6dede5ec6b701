// Records of `j8 account` and `j8 direct`. Join codes and owner bootstrap
// secrets are never fields here: the handlers read them from the environment
// or standard input.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace j8::cli {

// `j8 account signup` and `j8 account signin`.
struct AuthArgs {
  std::optional<std::string> name;
  bool no_open = false;
  std::optional<std::string> allow_server;
  bool bootstrap_stdin = false;
  std::optional<std::string> email;
  bool json = false;
  bool operator==(const AuthArgs&) const = default;
};

// `j8 account import` and `j8 account fix-email`.
struct ImportArgs {
  std::string email;
  bool bootstrap_stdin = false;
  bool json = false;
  bool operator==(const ImportArgs&) const = default;
};

// `j8 account cloud-approver approve`.
struct CloudApproveArgs {
  bool bootstrap_stdin = false;
  bool json = false;
  bool operator==(const CloudApproveArgs&) const = default;
};

namespace account {

// `j8 account join` (not `j8 join` nor `j8 fs join`).
struct JoinArgs {
  bool code_stdin = false;
  std::optional<std::string> name;
  bool wait = false;
  std::optional<std::string> allow_server;
  bool operator==(const JoinArgs&) const = default;
};

struct Approve : CloudApproveArgs {
  bool operator==(const Approve&) const = default;
};
struct Revoke {
  bool json = false;
  bool operator==(const Revoke&) const = default;
};

}  // namespace account

// Alternatives in help order: approve, revoke.
using CloudApproverCommand = std::variant<account::Approve, account::Revoke>;

namespace account {

struct Status {
  bool json = false;
  bool operator==(const Status&) const = default;
};
struct Signup : AuthArgs {
  bool operator==(const Signup&) const = default;
};
struct Signin : AuthArgs {
  bool operator==(const Signin&) const = default;
};
struct Join : JoinArgs {
  bool operator==(const Join&) const = default;
};
struct Import : ImportArgs {
  bool operator==(const Import&) const = default;
};
struct FixEmail : ImportArgs {
  bool operator==(const FixEmail&) const = default;
};
struct CloudApprover {
  CloudApproverCommand command;
  bool operator==(const CloudApprover&) const = default;
};
struct Signout {
  bool operator==(const Signout&) const = default;
};
struct Devices {
  bool json = false;
  bool operator==(const Devices&) const = default;
};
struct Remove {
  std::string device;
  bool operator==(const Remove&) const = default;
};
struct Unlock {
  bool operator==(const Unlock&) const = default;
};

}  // namespace account

// Alternatives in help order.
using AccountCommand =
    std::variant<account::Status, account::Signup, account::Signin, account::Join,
                 account::Import, account::FixEmail, account::CloudApprover,
                 account::Signout, account::Devices, account::Remove, account::Unlock>;

struct AccountArgs {
  AccountCommand command;
  bool operator==(const AccountArgs&) const = default;
};

namespace direct {
struct Init {
  std::optional<std::string> name;
  bool json = false;
  bool operator==(const Init&) const = default;
};
}  // namespace direct

using DirectCommand = std::variant<direct::Init>;

struct DirectArgs {
  DirectCommand command;
  bool operator==(const DirectArgs&) const = default;
};

}  // namespace j8::cli

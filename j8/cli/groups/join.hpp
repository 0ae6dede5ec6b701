// Records of `j8 join` (request, wait, cancel, confirm) and `j8 trust`.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace j8::cli {

// The trust a join asks for; the request sends it as "full" or "ask".
enum class JoinTrust { Full, Ask };

struct RequestArgs {
  std::string device;
  std::string pubkey;
  std::string label;
  bool streaming = false;
  std::optional<std::string> stream_client_id;
  JoinTrust trust = JoinTrust::Ask;
  bool json = false;
  bool no_wait = false;
  bool operator==(const RequestArgs&) const = default;
};

struct ConfirmArgs {
  std::string id;
  std::string code;
  std::string fingerprint;
  bool json = false;
  bool operator==(const ConfirmArgs&) const = default;
};

struct WaitArgs {
  std::string device;
  std::string id;
  bool json = false;
  bool operator==(const WaitArgs&) const = default;
};

struct CancelArgs {
  std::string device;
  std::string id;
  bool operator==(const CancelArgs&) const = default;
};

// Alternatives in help order: request, wait, cancel, confirm.
using JoinCommand = std::variant<RequestArgs, WaitArgs, CancelArgs, ConfirmArgs>;

namespace join {
// The record of `j8 join` (not `j8 account join` nor `j8 fs join`).
struct JoinArgs {
  JoinCommand command;
  bool operator==(const JoinArgs&) const = default;
};
}  // namespace join

namespace trust {
struct Show {
  std::string device;
  bool json = false;
  bool operator==(const Show&) const = default;
};
struct Ask {
  std::string device;
  bool json = false;
  bool operator==(const Ask&) const = default;
};
}  // namespace trust

// Alternatives in help order: show, ask.
using TrustCommand = std::variant<trust::Show, trust::Ask>;

struct TrustArgs {
  TrustCommand command;
  bool operator==(const TrustArgs&) const = default;
};

}  // namespace j8::cli

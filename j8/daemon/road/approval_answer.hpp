// How the approval step's refusals reach the road: the client that left
// while a person was asked, and the audit tag of each refusal kind. Here,
// below the approvals layer, so that the guard reads them without it.
#pragma once

#include <stdexcept>
#include <string_view>

#include "base/error/error.hpp"

namespace j8::daemon::approvals {

// The client went away while the gate waited for a person; the wait was
// withdrawn. `approval_wait`: it was the wait for an approval (not for
// presence).
struct ClientLeft : std::runtime_error {
  explicit ClientLeft(bool approval) : std::runtime_error("the client went away"), approval_wait(approval) {}
  bool approval_wait;
};

// The audit decision tag of a refusal's kind.
std::string_view refusal_tag(ApiErrorKind kind) noexcept;

}  // namespace j8::daemon::approvals

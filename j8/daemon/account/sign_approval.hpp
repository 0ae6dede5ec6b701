// Approval signing for the account's other computers: what this computer
// checks in the other computer's answers before it signs a decision, and the
// decision text it signs. Pure; every refusal is an ApiError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "j8/daemon/http/bodies.hpp"

namespace j8::daemon::account {

// The decision and the approval id as the body gives them.
void check_sign_approval_body(const http::SignApprovalBody& body);
// forbidden unless the other computer's GET /v1/approvers names `self`.
void check_listed_as_approver(const boost::json::value& approvers, const std::string& self);
// The other computer's name for prompts: its escaped hostname, or "that computer".
std::string display_name(const boost::json::value& info);

struct ApprovalSignature {
  std::string text;  // the approval decision text to sign
  std::int64_t ts = 0;
  std::string expires_at;  // as the other computer gave it
  // For an approval: the prompt the person confirms. None for a refusal.
  std::optional<std::string> prompt;
};

// The waiting request `body` names among the other computer's GET
// /v1/approvals, checked, and the text to sign at `now_s`.
ApprovalSignature plan_approval_signature(const http::SignApprovalBody& body, const std::string& self,
                                          const std::string& shown, const boost::json::value& approvals,
                                          std::int64_t now_s);

}  // namespace j8::daemon::account

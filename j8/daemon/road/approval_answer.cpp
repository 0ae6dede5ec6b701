#include "j8/daemon/road/approval_answer.hpp"

namespace j8::daemon::approvals {

std::string_view refusal_tag(ApiErrorKind kind) noexcept {
  switch (kind) {
    case ApiErrorKind::Forbidden: return "deny:policy";
    case ApiErrorKind::ApprovalDenied: return "ask:denied";
    case ApiErrorKind::ApprovalTimeout: return "ask:timeout";
    case ApiErrorKind::Locked: return "locked";
    case ApiErrorKind::ConnectBulk: return "deny:connect-bulk";
    case ApiErrorKind::Busy: return "busy";
    case ApiErrorKind::PresenceRequired: return "deny:presence";
    default: return "error";
  }
}

}  // namespace j8::daemon::approvals

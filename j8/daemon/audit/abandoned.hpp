// The records written by small background tasks rather than by a request's
// own flow: a request whose caller went away before its answer, and an
// action inside an agent session.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "j8/daemon/audit/log.hpp"

namespace j8::daemon::audit {

inline constexpr std::size_t kSessionActionMaxBytes = 400;

// `request` holds the request's own members; ts, decision, result and the
// status 499 are set here ("ask:cancelled" when it waited for an approval).
AuditRecord abandoned_request_record(AuditRecord request, bool waiting_for_approval);

// method "SESSION", endpoint "/v1/acp/sessions/<key>", scope "agents", the
// action's text cut to 400 bytes, status 200.
AuditRecord session_action_record(std::string_view node, std::string_view session_key, std::string_view decision,
                                  std::string_view action, std::chrono::steady_clock::time_point started);

}  // namespace j8::daemon::audit

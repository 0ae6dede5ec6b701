// The session start: checks, the continued conversation's defaults, the
// launch of the chat through the runtime.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"
#include "j8/daemon/sessions/bodies.hpp"
#include "j8/daemon/sessions/services.hpp"

namespace j8::daemon::sessions {

// Absent and "ask" give ask; "plan" and "acceptEdits" (exact) theirs; any
// other text is refused, quoted up to 40 bytes.
records::SessionMode parse_session_mode(const std::optional<std::string>& mode);

// 201 with the new chat's summary; throws ApiError, ConflictFailure or
// acp::SessionError.
boost::asio::awaitable<j8::http::Response> start_session(std::shared_ptr<SessionServices> s, state::Caller caller,
                                                         StartBody body);

}  // namespace j8::daemon::sessions

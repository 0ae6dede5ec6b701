// The handlers of the agent-session routes (/v1/acp/sessions and below)
// and the chats' stop watchers. The daemon run binds them to the router.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"
#include "base/records/route_queries.hpp"
#include "j8/daemon/http/adapter.hpp"
#include "j8/daemon/sessions/bodies.hpp"
#include "j8/daemon/sessions/services.hpp"

namespace j8::daemon::sessions {

using Services = std::shared_ptr<SessionServices>;
using j8::http::Response;
namespace asio = boost::asio;

asio::awaitable<Response> session_start_handler(Services s, state::Caller caller, StartBody body);
asio::awaitable<Response> list_sessions_handler(Services s, state::Caller caller);
asio::awaitable<Response> get_session_handler(Services s, state::Caller caller, std::string key);
asio::awaitable<Response> prompt_session_handler(Services s, std::string key, PromptBody body);
asio::awaitable<Response> config_session_handler(Services s, std::string key, ConfigBody body);
asio::awaitable<Response> cancel_session_handler(Services s, std::string key);
asio::awaitable<Response> close_session_handler(Services s, std::string key);
asio::awaitable<Response> delete_session_handler(Services s, std::string key);
asio::awaitable<Response> session_events_handler(Services s, std::string key, records::SessionEventsQuery query,
                                                 http::WsUpgrade upgrade);

// The two stop watchers: every chat closes when the kill switch is engaged
// and when the daemon's console is interrupted. Returns at once.
void start_session_watchers(Services s);

}  // namespace j8::daemon::sessions

// One sentence per request for the routes whose body or query carries what
// the request will do (agent runs, workspaces, accounts, voice, recording,
// stay-awake, stream clients, import settings), and the small readers the
// request-text builder uses. Pure functions: they never fail, and never
// escape (the builder escapes everything afterwards).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "j8/daemon/http/route_table.hpp"

namespace j8::daemon::approvals {

// A describer's sentence and, for the two prompt describers, the long text
// that replaces the builder's own.
struct RouteText {
  std::string text;
  std::optional<std::string> detail;
};

RouteText describe_agents_start(const boost::json::value& body);
RouteText describe_agent_message(std::string_view agent_id, std::string_view prompt);
std::string describe_acp_session_start(const boost::json::value& body);
std::string describe_fs_fork(std::string_view path, const boost::json::value& body);
std::string describe_fs_restore(std::string_view path, const boost::json::value& body);
std::string describe_fs_create(const boost::json::value& body);
std::string describe_accounts_create(const boost::json::value& body);
std::string describe_accounts_import(const boost::json::value& body);
std::string describe_accounts_share(const boost::json::value& body);
std::string describe_voice_session_create(const boost::json::value& body);
std::string describe_record(const boost::json::value& body);
std::string describe_awake_put(const boost::json::value& body);
// `client_id` must be at least 8 bytes with a character boundary after the
// eighth (the builder passes only ids of hexadecimal digits).
std::string stream_client_id_text(std::string_view client_id);
std::string describe_stream_pair(std::string_view id_text, std::string_view name);
std::string describe_stream_unpair(std::string_view name);
std::string describe_import_settings_put(const boost::json::value& body);

// The text for a route whose row names one of the describers above,
// falling back to the row's text when the body is missing or unusable. None
// for every other route (the builder describes those itself). `body` is the
// parsed JSON body, or null.
std::optional<RouteText> describe_route_request(const http::RouteEntry& route, std::string_view path,
                                                std::string_view query, const boost::json::value* body);

// The first value of `name` in a raw query, form-decoded.
std::optional<std::string> query_param(std::string_view query, std::string_view name);
// A body as an object, and one top-level member of it: null when the body
// is null or not an object, or has no such member.
const boost::json::object* object_of(const boost::json::value* v);
const boost::json::value* member(const boost::json::value* v, std::string_view name);
bool has_member(const boost::json::value* v, std::string_view name);
// A copy of a top-level member when it is a JSON string.
std::optional<std::string> text_member(const boost::json::value* body, std::string_view name);
// Unicode code points in `text`.
std::size_t char_count(std::string text);

// The fifth "/" piece of a workspace route's path, cut to 64 bytes; "?"
// without one.
std::string workspace_name_from_path(std::string_view path);
// The fourth "/" piece ({id} of /v1/agents/{id}/...); "?" when missing or empty.
std::string agent_id_from_path(std::string_view path);

}  // namespace j8::daemon::approvals

// The words shown to the person who approves a request (the guard's
// RequestDescription), both escaped, since everything in them may come from
// another device.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "j8/daemon/approvals/request_descriptions.hpp"
#include "j8/daemon/http/route_table.hpp"
#include "j8/daemon/road/guard.hpp"

namespace j8::daemon::core {

// The longest summary an approval shows, in characters.
inline constexpr std::size_t kSummaryChars = 400;

// `resolved_path`: the request's file path as the request guard resolved it,
// shown in place of the text the request carried (the files routes).
RequestDescription describe_request(const http::RouteEntry& route, std::string_view path, std::string_view query,
                                    const boost::json::value* body,
                                    std::optional<std::string> resolved_path = std::nullopt);
std::string workspace_from_path(std::string_view path);
// Keeps at most `max` characters: head, an omission note, tail.
std::string elide_middle(std::string_view text, std::size_t max);
// The first value of a query parameter, read as the handlers' query records
// read it: the descriptions' own reader.
using approvals::query_param;
// Whether setting the variable changes which code a started program loads
// or runs (preloads, start-up files, search paths, prompt hooks); any case.
bool is_sensitive_env_name(std::string_view name);
// Whether the request looks at a destination before an upload (?for=upload).
bool is_upload_look(std::string_view query);

}  // namespace j8::daemon::core

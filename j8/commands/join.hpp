// The pure parts of `j8 join`: its request body, and the texts of a created
// and of an ended join.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "j8/cli/groups/join.hpp"

namespace j8::commands {

struct JoinOutcomeText {
  std::string text;
  int code = 1;
};

// Throws j8::Error with the first refused argument's text.
boost::json::value join_request_body(const cli::RequestArgs& a);
std::string format_join_started(std::string_view name, const boost::json::value& answer, bool as_json);
// None while the join is pending.
std::optional<JoinOutcomeText> render_join_outcome(std::string_view name, const boost::json::value& answer,
                                                   bool as_json);
std::string describe_client_error(const std::exception& e);
bool is_locked_error(const std::exception& e);

}  // namespace j8::commands

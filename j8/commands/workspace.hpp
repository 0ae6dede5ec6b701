// Pieces of the `j8 fs` commands: the storage description, the credentials
// (stdin or a hidden prompt), the route path of a workspace and the text
// forms of the answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace j8::commands {

boost::json::object workspace_storage_spec(const std::optional<std::string>& local,
                                           const std::optional<std::string>& endpoint,
                                           const std::optional<std::string>& bucket, const std::string& region,
                                           bool allow_http);
// Non-empty trimmed lines: the id, the secret, an optional session token.
boost::json::object credentials_from_text(std::string_view input);
boost::json::object read_workspace_credentials(bool from_stdin);
std::string read_key_from_stdin(std::string_view prompt);
std::string workspace_api_path(std::string_view name, std::string_view suffix);

std::string fs_list_text(const boost::json::value& answer, const std::string& device);
std::string fs_status_text(const boost::json::value& answer);
std::string fs_heads_text(const boost::json::value& answer);
std::string fs_log_text(const boost::json::value& answer);
std::string fs_diff_text(const boost::json::value& answer);
std::string fs_verify_text(const boost::json::value& answer);

}  // namespace j8::commands

// `j8 account` and `j8 approver`, and the pure pieces of their output.
#pragma once

#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "j8/cli/cli.hpp"

namespace j8::commands {

boost::asio::awaitable<void> account_command(j8::cli::AccountArgs args);
boost::asio::awaitable<void> approver_command(j8::cli::ApproverArgs args);
boost::asio::awaitable<void> accounts_command(j8::cli::AccountsArgs args);

// The table of `j8 accounts list` for the daemon's answer, its texts escaped.
std::string accounts_table(const boost::json::value& answer);
// The body of POST /v1/accounts for `j8 accounts add` (without the key).
boost::json::value accounts_add_body(const j8::cli::AddArgs& args);

// The text of `j8 account status` for the local status record.
std::string account_status_text(const boost::json::value& status);
// The lines of `j8 account devices`.
std::string account_devices_text(const boost::json::value& answer);
// The id of the device the person named (exact id, name, or an id start of
// 4 or more characters); throws j8::Error with the person's texts.
std::string account_remove_device(const std::vector<boost::json::value>& devices, std::string_view typed);

}  // namespace j8::commands

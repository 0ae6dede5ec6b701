// The page's account commands: a fixed set of account requests to this
// computer's daemon (account_call) and joining an account on the home
// network by running `j8 account join --code-stdin` (account_join).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/bridge/answers.hpp"
#include "app/bridge/link.hpp"

namespace j8::app::bridge {

// Not blank after trimming, at most 64 characters, no control character.
bool valid_computer_name(std::string_view name);
// 1 to 8 ASCII letters or digits.
bool valid_check_code(const boost::json::value* code);
// "j8j3." and 16 to 2043 more bytes of letters, digits, "-", "=", "_".
bool valid_join_code(std::string_view code);


// Refuses every request the allow-list does not hold, before sending.
// Answers {status, json}.
boost::asio::awaitable<boost::json::value> account_call(std::string method, std::string path,
                                                        std::optional<boost::json::value> body);
// Straight to this computer's daemon, after a look at its port.
boost::asio::awaitable<JsonAnswer> local_account_request(std::string method, std::string path,
                                                         std::chrono::milliseconds limit,
                                                         std::optional<boost::json::value> body);
// The JoinOutcome; fails only for a bad name, no j8, a start failure or the
// 60 s limit.
boost::asio::awaitable<boost::json::value> account_join(std::string code, std::optional<std::string> name);

}  // namespace j8::app::bridge

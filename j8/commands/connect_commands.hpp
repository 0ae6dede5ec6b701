// `j8 connect` and `j8 direct`: R8 Aririre's state on a machine, switching
// it on and off, the devices it can dial, and the owner's Z8 Idadar set-up.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "j8/cli/cli.hpp"

namespace j8::commands {

boost::asio::awaitable<void> connect_command(j8::cli::ConnectArgs args);
boost::asio::awaitable<void> direct_command(j8::cli::DirectArgs args);

// Pure text forms, exposed for tests.
std::string connect_status_text(const boost::json::value& answer, const std::string& target);
std::string connect_devices_text(const boost::json::value& devices);
std::string direct_init_text(const boost::json::value& answer);

}  // namespace j8::commands

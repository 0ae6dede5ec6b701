// The home's coordination server as this computer serves it: to its own
// account client through the account shim and to the account's other
// computers through the home service. A device list it answers carries
// the owner's signed statement of that list, so a computer that receives
// it over the home network can verify and hold it without trusting the
// road it came by.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "base/http/message.hpp"

namespace j8::home::direct {
class DirectHome;
}

namespace j8::daemon::connect {

// The largest device list answer that is read back to add the statement.
inline constexpr std::size_t kHomeListAnswerLimit = 262'144;

// One request to the home store, as if from `peer`; never throws. A 200
// answer to GET /v1/devices gains "roster_statement" (replacing one of that
// name); every other answer passes unchanged.
boost::asio::awaitable<http::Response> serve_home_request(std::shared_ptr<home::direct::DirectHome> home,
                                                          std::string peer, http::Request& request);

}  // namespace j8::daemon::connect

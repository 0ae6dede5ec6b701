// daemon_call: the page's request to any daemon route, after a fixed path
// policy: changes the app never makes from its screen are refused, two
// sensitive ones need the person's confirmation.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/bridge/link.hpp"

namespace j8::app::bridge {

struct PolicyOutcome {
  enum class Kind { send, refuse, confirm } kind = Kind::send;
  std::string action;
  std::string details;
};
// The first row of the policy that matches the request.
PolicyOutcome judge_daemon_call(const DaemonReq& req);

// The policy, the confirmation, then daemon_request with the time limit
// capped at 600 s.
boost::asio::awaitable<boost::json::value> daemon_call(AppContext& app, LinkClient* client, DaemonReq req);

}  // namespace j8::app::bridge

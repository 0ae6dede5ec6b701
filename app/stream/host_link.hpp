// The requests the streaming side sends to daemons, as replaceable functions
// (tests aim them at a real daemon or at a stand-in). The defaults go
// through the app's daemon link.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace j8::app::stream {

// This computer's daemon's answer: its status and its body when it is JSON.
struct LocalAnswer {
  unsigned status = 0;
  std::optional<boost::json::value> body;
};

struct HostLink {
  // A GET to this computer's daemon; throws CommandError when nothing
  // answered.
  std::function<boost::asio::awaitable<LocalAnswer>(std::string path, std::chrono::seconds limit)> local_get;
  // A request to another computer through this computer's dial endpoint:
  // the answer's JSON (null when none), or CommandError with "<code>:
  // <message>" (a 501 reads "unsupported: ... not available on that
  // computer").
  std::function<boost::asio::awaitable<boost::json::value>(std::string connect_id, std::string method,
                                                           std::string path, std::optional<boost::json::value> body,
                                                           std::chrono::seconds limit)>
      dial;
  // The device list of this computer's dial endpoint (GET
  // /v1/connect/devices), or nothing when it gave none; CommandError
  // "unreachable: ..." when the endpoint does not run.
  std::function<boost::asio::awaitable<std::optional<boost::json::value>>()> connect_devices;
};

// The answer of a host's daemon through the dial endpoint: its JSON (null
// when none) for a status below 400, else CommandError as `dial` throws.
boost::json::value dial_result(unsigned status, std::string_view body);

// The link's functions over the app's daemon link, for every member unset.
HostLink with_default_links(HostLink link);

}  // namespace j8::app::stream

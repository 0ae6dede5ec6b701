// The requests the streaming side sends to daemons, as replaceable functions
// (tests aim them at a real daemon or at a stand-in). The defaults go
// through the app's daemon link (app/bridge/link.hpp).
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "app/core/command.hpp"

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

// Rethrows a host daemon's refusal as `dial` gives it: "unsupported"
// (what that daemon does not have) reads "not available on that computer".
[[noreturn]] void not_available_there(const CommandError& e);

// The link's functions over the app's daemon link, for every member unset.
HostLink with_default_links(HostLink link);

}  // namespace j8::app::stream

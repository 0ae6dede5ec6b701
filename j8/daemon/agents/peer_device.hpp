// Another of the person's devices, as the daemon reaches it to hand over an
// account. Naming and routing a device and the request itself belong to the
// client, which lives above the daemon: the command that starts the daemon
// hands them in.
#pragma once

#include <functional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

namespace j8::daemon::agents {

struct PeerDevice {
  // The device's own name (not the one asked for).
  std::string name;
  // The name led back to this computer.
  bool is_self = false;
  // A JSON POST to the device's API; its refusal comes back as an ApiError
  // (the kinds a person acts on with their text, the rest as unavailable).
  std::function<boost::asio::awaitable<boost::json::value>(std::string path, boost::json::value body)> post_json;
};

// Finds a device by a name the person gave; throws when none answers to it.
using PeerDevices = std::function<boost::asio::awaitable<PeerDevice>(std::string name)>;

}  // namespace j8::daemon::agents

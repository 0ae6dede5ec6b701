// The daemon's way to the person's other devices (an account share), made
// of the client's device naming and routing and its requests.
#pragma once

#include "base/error/error.hpp"
#include "j8/daemon/agents/peer_device.hpp"

namespace j8::client {
class ApiFailure;
}

namespace j8::commands {

j8::daemon::agents::PeerDevices client_peer_devices();

// The other device's refusal as this daemon's answer: the kinds a person
// acts on pass through with their text, every other one says where it came
// from ("<address> said: <message> (<code>)", unavailable).
ApiError remote_api_error(const client::ApiFailure& failure);

}  // namespace j8::commands

// Which road a dialled request takes: the home network when the device was
// seen there (Z8 Idadar running), the relay otherwise (R8 Aririre running).
// In mode both a device the home network did not reach is tried over the
// relay; in the other modes there is one road.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "j8/daemon/connect/dial_forward.hpp"
#include "j8/daemon/connect/settings.hpp"

namespace j8::daemon::connect {

struct DialRoads {
  ConnectMode mode = ConnectMode::cloud;
  std::shared_ptr<DialTransport> lan;    // none when the home network road is not built or not running
  std::shared_ptr<DialTransport> relay;  // none in mode direct
  // Whether the device has a presence on the home network now.
  std::function<bool(const std::string& device_id)> on_lan = [](const std::string&) { return false; };
};

std::shared_ptr<DialTransport> choose_dial_road(DialRoads roads);

}  // namespace j8::daemon::connect

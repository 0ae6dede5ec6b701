// Which road a dialled request takes. Mode direct: the home network only.
// Mode cloud: the relay only. Mode both: the home network first, for at
// most kBothLanBudget (so that the relay still has time within the dial),
// then the relay when the device was not reached there; the caller sees the
// relay's answer and no word of the home network.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "j8/daemon/connect/dial_forward.hpp"
#include "j8/daemon/connect/settings.hpp"

namespace j8::daemon::connect {

class LanDialTransport;

// The home network's share of a dial in mode both.
inline constexpr std::chrono::milliseconds kBothLanBudget{4'000};

struct DialRoads {
  ConnectMode mode = ConnectMode::cloud;
  std::shared_ptr<LanDialTransport> lan;  // none when the home network road is not running
  std::shared_ptr<DialTransport> relay;   // none in mode direct
  // How long opening a stream may take on one road.
  std::chrono::milliseconds dial_timeout{20'000};
};

std::shared_ptr<DialTransport> choose_dial_road(DialRoads roads);

}  // namespace j8::daemon::connect

// The machine routes: stay-awake and Wake-on-LAN. The services outlive the
// router that holds them.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/device_records/machine.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::machine {

class AwakeService;

struct MachineServices {
  std::shared_ptr<AwakeService> awake;
  // Blocking: this machine's LAN interfaces, one entry per IPv4 address.
  std::function<std::vector<device_records::LanEntry>()> lan_interfaces;
};

void bind_machine_routes(http::Router& router, std::shared_ptr<MachineServices> services);

}  // namespace j8::daemon::machine

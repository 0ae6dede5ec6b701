// The machine routes: stay-awake, Wake-on-LAN, the code proxy, the doctor
// and the permissions report. The services outlive the
// router that holds them.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "base/device_records/machine.hpp"
#include "base/http/message.hpp"
#include "j8/daemon/machine/codeproxy.hpp"
#include "j8/daemon/machine/doctor.hpp"
#include "j8/daemon/machine/update_service.hpp"

#include "j8/daemon/http/names.hpp"

namespace j8::daemon::http {
class Router;
}

namespace j8::daemon::machine {

class AwakeService;

struct MachineServices {
  std::shared_ptr<AwakeService> awake;
  // Blocking: this machine's LAN interfaces, one entry per IPv4 address.
  std::function<std::vector<device_records::LanEntry>()> lan_interfaces;
  // The code proxy.
  std::shared_ptr<CodeProxy> code;
  // The daemon's own states for the doctor; the stay-awake one is read here.
  std::function<DoctorInputs()> doctor_inputs;
  // The update service's hooks, for its status route.
  std::shared_ptr<UpdateHooks> update;
};

void bind_machine_routes(http::Router& router, std::shared_ptr<MachineServices> services);

}  // namespace j8::daemon::machine

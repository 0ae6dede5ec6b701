// Requests of the account API to another device of the account, carried by
// the connect layer's running road (the same one the dial endpoint uses).
#pragma once

#include <memory>

#include "j8/daemon/account/routes.hpp"

namespace j8::daemon::connect {
class ConnectRecord;
}

namespace j8::daemon::account {

// Answers every request with unavailable: R8 Aririre is not running here.
DeviceRequester unavailable_device_requester();

// GETs through the record's running layer; unavailable while none runs, for
// a device outside the roster, or for an answer that is not 2xx JSON.
DeviceRequester connect_device_requester(std::weak_ptr<connect::ConnectRecord> record);

}  // namespace j8::daemon::account
